#include "service.h"

#include "core/hotplug.h"
#include "core/session.h"
#include "choose.h"
#include "metrics.h"
#include "notify.h"
#include "slip/messages.h"
#include "utils/log.h"
#include "utils/render.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <utility>

namespace kelp6::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Hands what the session reports, from its worker threads, to the service's loop.
class ServiceView final : public IgnoringView {
  public:
    struct Event {
        enum Kind { text, report, title, lost, back, cannotConnect } kind;
        std::string value;
        Bytes payload;
    };

    // Keep-alive answers ping systemd's watchdog from the reader's thread; they reach the loop
    // only when `countAnswers` (for the metrics), so an idle feeder wakes no more than needed.
    explicit ServiceView(bool countAnswers)
        : countAnswers_(countAnswers), fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~ServiceView() override { ::close(fd_); }
    int fd() const { return fd_; }
    std::deque<Event> take() {
        std::uint64_t n;
        [[maybe_unused]] ssize_t r = ::read(fd_, &n, sizeof n);
        std::lock_guard lock(m_);
        return std::exchange(events_, {});
    }

    void setGridText(const std::string& t) override { push({Event::text, t, {}}); }
    void reportReceived(ByteView p) override {
        if (p[0] == keepAliveLetter) {
            notifySystemd("WATCHDOG=1");
            if (!countAnswers_) return;
        }
        push({Event::report, {}, Bytes(p.begin(), p.end())});
    }
    void setTitle(const std::string& t) override { push({Event::title, t, {}}); }
    void linkLost() override { push({Event::lost, {}, {}}); }
    void reconnected(const std::string& n) override { push({Event::back, n, {}}); }
    void showCannotConnect() override { push({Event::cannotConnect, {}, {}}); }

  private:
    void push(Event e) {
        {
            std::lock_guard lock(m_);
            events_.push_back(std::move(e));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(fd_, &one, sizeof one);
    }
    const bool countAnswers_;
    const int fd_;
    std::mutex m_;
    std::deque<Event> events_;
};

// A display block as one line: its non-empty lines joined.
std::string oneLine(const std::string& block) {
    std::string out;
    std::size_t start = 0;
    while (start <= block.size()) {
        const std::size_t end = std::min(block.find('\n', start), block.size());
        std::string line = block.substr(start, end - start);
        const std::size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos) {
            if (!out.empty()) out += " | ";
            out += line.substr(first);
        }
        start = end + 1;
    }
    return out;
}

} // namespace

int runService(const ServiceOptions& opt) {
    // The signals are taken by the loop, so every thread started from here on blocks them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int sigFd = ::signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);

    std::string port = opt.port;
    bool waitingForAny = false;
    if (port.empty()) {
        const Exit chosen = chooseOnlyKelp6(port);
        if (chosen == noDevice) {
            waitingForAny = true;
            logPrintln("Waiting for a KELP-6");
        } else if (chosen != ok) {
            return chosen;
        }
    }

    ServiceView view(!opt.metricsFile.empty());
    NoBlink noBlink;
    SessionOptions sopt;
    sopt.keepAlivePeriod = opt.keepAlivePeriod;
    sopt.timeSyncPeriod = opt.timeSyncPeriod;
    Link link(view, noBlink, sopt);
    UdevHotplug hotplug;

    Metrics metrics;
    metrics.port = port;
    std::string lastReport = "none yet";
    auto status = [&] {
        std::string s = "STATUS=";
        if (link.connected())
            s += "Connected to " + link.portName() + "; last report: " + lastReport;
        else if (waitingForAny)
            s += "Waiting for a KELP-6";
        else
            s += "Not connected; waiting for " + link.portName();
        notifySystemd(s);
    };
    bool metricsFailing = false; // logged once, not at every change
    auto writeMetrics = [&] {
        if (opt.metricsFile.empty()) return;
        const std::string err = writeAtomically(opt.metricsFile, formatMetrics(metrics));
        if (!err.empty() && !metricsFailing) logPrintln("Cannot write the metrics:", err);
        if (err.empty() && metricsFailing) logPrintln("Metrics written again to", opt.metricsFile);
        metricsFailing = !err.empty();
    };
    auto start = [&](const std::string& name) {
        link.setPortName(name);
        if (!link.connectAttempt()) link.awaitDevice();
    };
    auto lookForAny = [&] {
        const auto found = kelp6Ports(enumerateSerialPorts());
        if (found.size() != 1) return;
        waitingForAny = false;
        metrics.port = found.front();
        start(found.front());
    };
    // While waiting: any KELP-6 when none was known, else the device of the lost link.
    auto lookForDevice = [&] {
        if (waitingForAny) lookForAny();
        if (link.awaitingDevice()) link.reconnectIfBack();
    };

    if (!waitingForAny) start(port);
    writeMetrics();
    notifySystemd("READY=1");
    status();

    auto nextTemperature = Clock::now() + std::chrono::seconds(opt.pollTemperatureSeconds);
    for (;;) {
        const auto now = Clock::now();
        auto due = Clock::time_point::max();
        const bool waiting = waitingForAny || link.awaitingDevice();
        if (waiting) due = now + opt.reconnectPoll;
        if (opt.pollTemperatureSeconds > 0 && link.connected())
            due = std::min(due, nextTemperature);
        int timeout = -1;
        if (due != Clock::time_point::max())
            timeout = static_cast<int>(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1));
        pollfd fds[3] = {{sigFd, POLLIN, 0}, {view.fd(), POLLIN, 0}, {hotplug.fd(), POLLIN, 0}};
        const int rc = ::poll(fds, hotplug.fd() >= 0 ? 3 : 2, timeout);
        if (rc < 0 && errno != EINTR) break;
        if (fds[0].revents) break; // SIGTERM or SIGINT

        bool changed = false;
        if (fds[1].revents) {
            for (ServiceView::Event& ev : view.take()) {
                changed = true;
                switch (ev.kind) {
                case ServiceView::Event::text:
                    lastReport = oneLine(ev.value);
                    std::printf("%s\n", lastReport.c_str());
                    std::fflush(stdout);
                    break;
                case ServiceView::Event::report:
                    if (ev.payload.at(0) == keepAliveLetter) {
                        ++metrics.keepAliveAnswers;
                        metrics.lastAnswerUnixSeconds =
                            std::chrono::duration<double>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
                    } else if (ev.payload.at(0) == 'T') {
                        if (auto c = temperatureCelsius(ByteView(ev.payload).subspan(1)))
                            metrics.temperatureCelsius = *c;
                    }
                    break;
                case ServiceView::Event::title:
                    metrics.linkUp = ev.value == titleConnected;
                    if (metrics.linkUp) {
                        metrics.port = link.portName();
                        metrics.serial = link.deviceSerial();
                        nextTemperature = Clock::now();
                    }
                    break;
                case ServiceView::Event::lost:
                    ++metrics.linkLosses;
                    break;
                case ServiceView::Event::back:
                    ++metrics.reconnects;
                    break;
                case ServiceView::Event::cannotConnect:
                    logPrintln("Cannot connect to", link.portName());
                    break;
                }
            }
        }
        if (hotplug.fd() >= 0 && fds[2].revents && hotplug.drain()) lookForDevice();
        if (rc == 0 || Clock::now() >= due) {
            lookForDevice();
            if (opt.pollTemperatureSeconds > 0 && link.connected() &&
                Clock::now() >= nextTemperature) {
                link.command(Bytes{'T'});
                nextTemperature = Clock::now() + std::chrono::seconds(opt.pollTemperatureSeconds);
            }
        }
        if (changed) {
            writeMetrics();
            status();
        }
    }

    notifySystemd("STOPPING=1");
    logPrintln("Preparing for close");
    link.exitStop();
    logPrintln("Closing");
    metrics.linkUp = false;
    writeMetrics();
    ::close(sigFd);
    return 0;
}

} // namespace kelp6::cli
