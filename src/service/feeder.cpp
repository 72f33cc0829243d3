#include "feeder.h"

#include "slip/messages.h"
#include "systemd.h"
#include "systemd_watchdog.h"
#include "utils/log.h"
#include "utils/render.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace kelp6::service {
namespace {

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

// Reads what woke the loop through `p`, an eventfd or a signalfd; true when there was something.
bool drained(const pollfd& p) {
    if (p.fd < 0 || !(p.revents & POLLIN)) return false;
    char buf[128]; // a signalfd hands out one siginfo of 128 bytes at a time
    while (::read(p.fd, buf, sizeof buf) > 0) {
    }
    return true;
}

// How often the metrics file is written when nothing changes, so that its age tells a live
// feeder from a file left behind; with systemd's watchdog, at least once per its period.
constexpr auto metricsRefresh = std::chrono::seconds(30);
// How long a clean stop waits for the last files to reach the disk.
constexpr auto stopFlushWait = std::chrono::seconds(5);

SessionOptions sessionOptions(const ServiceOptions& opt) {
    SessionOptions s;
    s.keepAlivePeriod = opt.keepAlivePeriod;
    s.timeSyncPeriod = opt.timeSyncPeriod;
    s.enumerate = opt.enumerate;
    s.fewerThreads = true;
    s.feedAtStart = true; // a restart leaves the device unfed only as long as it must
    return s;
}

} // namespace

Feeder::Feeder(const ServiceOptions& opt)
    : opt_(opt), events_(!opt.metricsFile.empty()), link_(events_, noBlink_, sessionOptions(opt)),
      reconnector_(link_, opt.enumerate, std::make_unique<UdevHotplug>(), opt.reconnectPoll),
      changed_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      health_(opt.health, link_, writer_, [this] { wakeLoop(); }), metricsEvery_(metricsRefresh) {
    // Inside the service's sandbox udev's events do not arrive; the poll finds the device.
    if (const auto timeout = watchdogTimeout()) {
        pingEvery_ = *timeout / 2;
        metricsEvery_ = std::min<std::chrono::milliseconds>(
            metricsEvery_, std::chrono::duration_cast<std::chrono::milliseconds>(*pingEvery_));
    }
    now_.port = opt.port;
    now_.serial = opt.serial;
    now_.dryRun = opt.health.dryRun;
    now_.lastReset = health_.lastResetText(); // what the start found: fixed for the run
}

void Feeder::wakeLoop() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(changed_, &one, sizeof one);
}

void Feeder::start() {
    if (opt_.guardSleep) guardSleep();
    if (!opt_.busName.empty()) {
        bus::FeederBusOptions bo;
        bo.name = opt_.busName;
        bo.retryEvery = opt_.busRetry;
        bo.send = [this](std::uint8_t letter) { return link_.command(Bytes{letter}); };
        bo.lastAnswerUs = [this] { return events_.lastAnswerUs(); };
        refresh();
        bus_ = std::make_unique<bus::FeederBus>(std::move(bo));
        bus_->update(propertiesOf(now_));
        events_.forwardTo(bus_.get());
    }
    const DeviceId want{opt_.serial, opt_.port};
    link_.setDevice(want);
    const Enumeration e = opt_.enumerate();
    if (!e.ok) logPrintln(enumerationError(e));
    const Located at = locate(want, e);
    if (!at.name.empty() && link_.connectAttempt()) return;
    link_.awaitDevice();
    if (at.name.empty() && at.several.empty()) logPrintln("Waiting for", describe(want));
    reconnector_.look(); // what it finds (a busy port's name, several devices) goes in the status
    noteSeveral();
}

// The live parts of the state, from the link and the health checks.
void Feeder::refresh() {
    now_.connected = link_.connected();
    now_.feeding = link_.feeding() && link_.armed();
    now_.state = guardState();
    now_.status = status();
}

void Feeder::tellSystemd(Clock::time_point now) {
    if (now_.status != told_.status) notifySystemd("STATUS=" + now_.status);
    if (!pingEvery_ || now < nextPing_) return;
    nextPing_ = now + *pingEvery_;
    const WatchdogFacts state{link_.connected(), reconnector_.waiting(),
                              link_.feeding() && link_.armed(), link_.line().lastKeepAlive(),
                              events_.connectedAt()};
    if (feederWorks(state, now, opt_.keepAlivePeriod)) notifySystemd("WATCHDOG=1");
}

// Handed to the writer: the loop never waits on the disk.
void Feeder::writeMetrics() {
    if (opt_.metricsFile.empty()) return;
    const auto now = Clock::now();
    nextMetrics_ = now + metricsEvery_;
    refresh();
    Metrics m = metricsOf(now_, events_.answers(), events_.lastAnswerUs());
    m.writtenUnixSeconds =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    writer_.write(opt_.metricsFile, formatMetrics(m) + health_.metrics(m.port, m.serial), false,
                  [failing = metricsFailing_, file = opt_.metricsFile](const std::string& err) {
                      const bool was = failing->exchange(!err.empty());
                      if (!err.empty() && !was) logPrintln("Cannot write the metrics:", err);
                      if (err.empty() && was) logPrintln("Metrics written again to", file);
                  });
}

// The properties the bus shows, posted when any changed.
void Feeder::tellBus() {
    if (bus_ && propertiesOf(now_) != propertiesOf(told_)) bus_->update(propertiesOf(now_));
}

void Feeder::onEvent(ServiceEvents::Event& ev) {
    using Event = ServiceEvents::Event;
    switch (ev.kind) {
    case Event::report:
        health_.report(ev.payload);
        if (ev.payload.at(0) == 'T') {
            if (auto c = temperatureCelsius(ByteView(ev.payload).subspan(1))) {
                now_.lastTemperature = *c;
                now_.lastTemperatureUs = static_cast<std::uint64_t>(ev.at) * 1'000'000u;
                now_.temperatureOfThisLink = true;
            }
        }
        if (auto text = reportText(ev.payload, ev.at)) {
            lastReport_ = oneLine(*text);
            std::printf("%s\n", lastReport_.c_str());
            std::fflush(stdout);
        }
        break;
    case Event::connected:
        now_.port = ev.port;
        now_.serial = ev.serial;
        nextTemperature_ = Clock::now();
        link_.command(Bytes{'L'}); // the device's own log: its latest reset or power event
        if (ev.flag && lost_) ++now_.reconnects;
        break;
    case Event::disconnected:
        now_.temperatureOfThisLink = false; // the device it was read from is gone
        if (ev.cause == EndCause::lost) {
            ++now_.linkLosses;
            lost_ = true;
        } else if (ev.cause == EndCause::cannotOpen) {
            noteOpenError();
        }
        break;
    case Event::waiting:
    case Event::refused:
    case Event::withheld:
        break;
    }
}

Clock::time_point Feeder::nextDue(Clock::time_point now) const {
    auto due = Clock::time_point::max();
    if (reconnector_.waiting()) due = std::max(now, nextPoll_);
    if (opt_.pollTemperatureSeconds > 0 && link_.connected()) due = std::min(due, nextTemperature_);
    if (pingEvery_) due = std::min(due, nextPing_);
    if (opt_.hangLoopAfter) due = std::min(due, started_ + *opt_.hangLoopAfter);
    if (!opt_.metricsFile.empty()) due = std::min(due, nextMetrics_);
    return due;
}

void Feeder::run(int stopFd, int reloadFd, const std::function<void()>& starting) {
    if (starting) starting();
    start();
    writeMetrics();
    notifySystemd("READY=1");
    for (;;) {
        const auto now = Clock::now();
        refresh();
        tellSystemd(now);
        tellBus();
        told_ = now_;
        if (opt_.hangLoopAfter && now >= started_ + *opt_.hangLoopAfter)
            for (;;) // as a loop stuck for good would: the workers go on, the loop never returns
                std::this_thread::sleep_for(std::chrono::hours(1));
        const auto due = nextDue(now);
        const int timeout =
            due == Clock::time_point::max()
                ? -1 // nothing due: only an event wakes the loop
                : static_cast<int>(std::max<long long>(
                      0, std::chrono::ceil<std::chrono::milliseconds>(due - now).count()));
        pollfd fds[5] = {{stopFd, POLLIN, 0},
                         {events_.fd(), POLLIN, 0},
                         {changed_, POLLIN, 0},
                         {reloadFd, POLLIN, 0},
                         {reconnector_.fd(), POLLIN, 0}};
        const int rc = ::poll(fds, reconnector_.fd() >= 0 ? 5 : 4, timeout);
        if (rc < 0 && errno != EINTR) {
            // Never a reason to stop feeding (the workers go on regardless): said once, and the
            // loop tries again a little later.
            if (!pollFailing_) logPrintln("The main loop's poll failed:", std::strerror(errno));
            pollFailing_ = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        pollFailing_ = false;
        if (fds[0].revents) break; // SIGTERM or SIGINT, as a rule

        bool changed = drained(fds[2]);
        if (fds[1].revents)
            for (ServiceEvents::Event& ev : events_.take()) {
                onEvent(ev);
                changed = true;
            }
        if (drained(fds[3])) health_.reload(); // SIGHUP
        if (reconnector_.fd() >= 0 && fds[4].revents) lookForDevice(true);
        const auto after = Clock::now();
        if (reconnector_.waiting() && after >= nextPoll_) {
            lookForDevice(false);
            nextPoll_ = after + opt_.reconnectPoll;
        }
        if (opt_.pollTemperatureSeconds > 0 && link_.connected() && after >= nextTemperature_) {
            link_.command(Bytes{'T'});
            nextTemperature_ = after + std::chrono::seconds(opt_.pollTemperatureSeconds);
        }
        if (changed || Clock::now() >= nextMetrics_) writeMetrics();
    }
}

void Feeder::stop() {
    notifySystemd("STOPPING=1");
    logDebug("Preparing for close");
    sleepGuard_.reset(); // no wake re-arms the device after this
    const health::StopRecord record = disarmOnStop();
    link_.exitStop();
    health_.stopped(record);
    logDebug("Closing");
    // A feeder stopped on purpose leaves no figures behind for an alert to read as a fault.
    if (!opt_.metricsFile.empty()) writer_.remove(opt_.metricsFile);
    if (!writer_.flush(stopFlushWait))
        logPriorityLine(Priority::error, "The disk has not taken the last state files within " +
                                             std::to_string(stopFlushWait.count()) +
                                             " s; waiting for it");
}

} // namespace kelp6::service
