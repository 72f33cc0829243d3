// Fault matrix: a link session against the simulated device, driven the way the window drives
// it (commands, the reconnect poll and hot-plug events run on a Qt event loop standing in for
// the UI thread), through the faults the link must heal by itself. Prints per fault the reports
// lost, the time to be connected again and the UI thread's longest block; then the figures
// against a device that stopped reading: a menu command, a user disconnect, the exit stop, and
// the real program's exit on SIGTERM. It does not pass or fail.
//
//   kelp6-faults
#include "core/link.h"
#include "sim.h"
#include "slip/slip.h"
#include "stats.h"
#include "support/eventually.h"
#include "support/link_probe.h"
#include "support/thread_scheduler.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kelp6;
using namespace kelp6::bench;
using namespace std::chrono_literals;

namespace {

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Runs `fn` on the event loop's thread, without waiting or waiting for it.
template <class F> void onUi(F fn) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), fn, Qt::QueuedConnection);
}
template <class F> void onUiWait(F fn) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), fn, Qt::BlockingQueuedConnection);
}

// Looks often: the figures measure how soon things happen.
template <class Pred> bool waitFor(Pred pred) {
    return eventually(pred, 5s, 200us);
}

// Counts what the session shows; a lost link starts the reconnect poll, as in the window.
struct FaultView : IgnoringView {
    std::atomic<std::size_t> reports{0};
    std::atomic<bool> connected{false};
    std::atomic<std::int64_t> connectedAt{0};
    Link* link = nullptr;
    QTimer* poll = nullptr;

    void setGridText(const std::string&) override { ++reports; }
    void setActivity(bool on) override { reports += on; }
    void setTitle(const std::string& t) override {
        connected = t == titleConnected;
        if (connected) connectedAt = Clock::now().time_since_epoch().count();
    }
    void linkLost() override {
        onUi([this] {
            if (link->awaitingDevice()) poll->start();
        });
    }
    void reconnected(const std::string&) override {
        onUi([this] { poll->stop(); });
    }
};

struct Row {
    const char* fault;
    std::string lost;
    std::string back;
    double blockMs;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QuietOutput quiet;

    char dir[] = "/tmp/kelp6-faults-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    const std::string linkPath = std::string(dir) + "/ttyKELP";
    sim::SimDevice dev(linkPath);

    // The enumeration, as udev would show the device: its current pty with its serial number.
    std::mutex portsMutex;
    std::vector<PortInfo> ports = {{dev.path(), true, deviceVid, devicePid, dev.serial()}};
    auto setPorts = [&](std::vector<PortInfo> p) {
        std::lock_guard lock(portsMutex);
        ports = std::move(p);
    };

    FaultView view;
    ThreadScheduler blink;
    SessionOptions opt;
    opt.keepAlivePeriod = 100ms;
    opt.timeSyncPeriod = 200ms;
    opt.reader.blink = 5ms;
    opt.enumerate = [&] {
        std::lock_guard lock(portsMutex);
        return Enumeration{true, {}, ports};
    };
    Link link(view, blink, opt);
    link.setPortName(dev.path());

    // The UI thread's stand-in: a 2 ms heartbeat notes how late it runs, a 500 ms poll looks
    // for an awaited device, and hot-plug events (an eventfd here) look at once.
    QTimer poll;
    poll.setInterval(500);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!link.awaitingDevice() || link.reconnectIfBack(opt.enumerate())) poll.stop();
    });
    view.link = &link;
    view.poll = &poll;
    const int hotplug = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    QSocketNotifier hotplugNotifier(hotplug, QSocketNotifier::Read);
    QObject::connect(&hotplugNotifier, &QSocketNotifier::activated, [&] {
        std::uint64_t n;
        [[maybe_unused]] ssize_t r = ::read(hotplug, &n, sizeof n);
        if (link.awaitingDevice() && link.reconnectIfBack(opt.enumerate())) poll.stop();
    });
    std::atomic<std::int64_t> longestBlockUs{0};
    auto lastBeat = Clock::now();
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    heartbeat.setInterval(2);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        const auto late =
            std::chrono::duration_cast<std::chrono::microseconds>(now - lastBeat - 2ms).count();
        if (late > longestBlockUs) longestBlockUs = late;
        lastBeat = now;
    });
    heartbeat.start();

    std::vector<Row> rows;
    std::vector<std::string> stallLines;

    // Reports the device sent that the monitor did not show, once the line has settled.
    auto reportsLost = [&](std::size_t sentBefore, std::size_t shownBefore) {
        std::int64_t lost = 0;
        for (int k = 0; k < 200; ++k) { // up to 1 s for reports still on their way
            lost = static_cast<std::int64_t>(dev.reportsSent() - sentBefore) -
                   static_cast<std::int64_t>(view.reports - shownBefore);
            if (lost <= 0) break;
            std::this_thread::sleep_for(5ms);
        }
        return std::max<std::int64_t>(lost, 0);
    };
    auto beginFault = [&] {
        std::this_thread::sleep_for(20ms);
        longestBlockUs = 0;
    };
    auto block = [&] { return longestBlockUs / 1000.0; };
    auto connectOnUi = [&] {
        onUi([&] { link.toggle(); });
        return waitFor([&] { return view.connected.load(); });
    };
    auto disconnectOnUi = [&] {
        onUi([&] { link.toggle(); });
        return waitFor([&] { return !view.connected && LinkProbe::sessionsAlive(link) == 0; });
    };

    std::jthread driver([&] {
        connectOnUi();
        std::this_thread::sleep_for(300ms);

        { // The device stops reading for 1.5 s while the user sends commands, then reads again.
            beginFault();
            const auto sent = dev.reportsSent();
            const std::size_t shown = view.reports;
            dev.setReading(false);
            for (int k = 0; k < 3; ++k) {
                onUi([&] { link.command(Bytes{'T'}); });
                std::this_thread::sleep_for(500ms);
            }
            dev.setReading(true);
            std::this_thread::sleep_for(500ms);
            rows.push_back({"stall 1.5 s, then resume (3 commands meanwhile)",
                            std::to_string(reportsLost(sent, shown)), "stays connected", block()});
        }

        { // A write times out partway through a frame; then the device reads again.
            beginFault();
            dev.setReading(false);
            const Bytes keepAlive = pack(keepAliveMsg(), addrCommand);
            IoResult r;
            auto port = link.ser().get();
            while ((r = port->write(keepAlive)).ok()) {
            }
            const bool torn = r.n > 0;
            const auto sent = dev.reportsSent();
            const std::size_t shown = view.reports;
            std::this_thread::sleep_for(100ms);
            dev.clearReceived();
            dev.setReading(true);
            std::this_thread::sleep_for(300ms); // the backlog drains
            const std::size_t drained = dev.received().size();
            std::this_thread::sleep_for(1s);
            const auto got = dev.received();
            std::size_t damaged = 0, keepAlives = 0;
            for (std::size_t k = 0; k < got.size(); ++k) {
                damaged += got[k].payload == Bytes{0x00};
                keepAlives += k >= drained && got[k].payload == Bytes{'U'};
            }
            const auto lostReports = reportsLost(sent, shown);
            rows.push_back({torn ? "torn outbound frame" : "outbound write failed whole",
                            std::to_string(lostReports) + "; at the device " +
                                std::to_string(damaged) + " damaged frame, then " +
                                std::to_string(keepAlives) + " keep-alives whole in 1 s",
                            "stays connected", block()});
        }

        { // 256 bytes of noise that end inside a frame, then 20 reports.
            beginFault();
            const std::size_t shown = view.reports;
            const auto sent = dev.reportsSent();
            dev.sendNoiseBurst();
            for (int k = 0; k < 20; ++k) {
                dev.sendReport(Bytes{'S'});
                std::this_thread::sleep_for(2ms);
            }
            rows.push_back({"noise burst ending inside a frame, then 20 reports",
                            std::to_string(reportsLost(sent, shown)), "stays connected", block()});
        }

        { // The port is opened while half a frame waits on the line.
            disconnectOnUi();
            dev.sendRaw(Bytes{0xC0, 0x00, 0x00, 0x00, 0x00, 0x00});
            beginFault();
            connectOnUi();
            const std::size_t shown = view.reports;
            const auto sent = dev.reportsSent();
            for (int k = 0; k < 20; ++k) {
                dev.sendReport(Bytes{'S'});
                std::this_thread::sleep_for(2ms);
            }
            rows.push_back({"port opened mid-frame, then 20 reports",
                            std::to_string(reportsLost(sent, shown)), "-", block()});
        }

        { // Unplugged; back on a new pty with the same serial number and a hot-plug event.
            beginFault();
            dev.hangUp();
            setPorts({});
            waitFor([&] { return !view.connected && LinkProbe::sessionsAlive(link) == 0; });
            std::this_thread::sleep_for(600ms); // at least one poll finds nothing
            const std::string old = link.portName();
            int heldMaster = -1, heldSlave = -1; // the old name stays taken: ttyACM0 -> ttyACM1
            ::openpty(&heldMaster, &heldSlave, nullptr, nullptr, nullptr);
            dev.replug();
            ::close(heldMaster);
            ::close(heldSlave);
            setPorts({{dev.path(), true, deviceVid, devicePid, dev.serial()}});
            const auto t0 = Clock::now();
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t w = ::write(hotplug, &one, sizeof one);
            const bool back = waitFor([&] { return view.connected.load(); });
            const double took =
                ms(Clock::duration(view.connectedAt.load()) - t0.time_since_epoch());
            rows.push_back({"replug under a new name, same serial number (udev event)", "-",
                            back ? std::to_string(took).substr(0, 5) + " ms" + " (" + old + " -> " +
                                       link.portName() + ")"
                                 : "not back",
                            block()});
        }

        { // A device with no serial number, by a name that reappears; no hot-plug event.
            disconnectOnUi();
            setPorts({});
            link.setPortName(linkPath);
            connectOnUi();
            std::this_thread::sleep_for(200ms);
            beginFault();
            dev.hangUp();
            waitFor([&] { return !view.connected && LinkProbe::sessionsAlive(link) == 0; });
            std::this_thread::sleep_for(300ms);
            dev.replug();
            const auto t0 = Clock::now();
            const bool back = waitFor([&] { return view.connected.load(); });
            const double took =
                ms(Clock::duration(view.connectedAt.load()) - t0.time_since_epoch());
            rows.push_back({"replug under the same name, no udev event (500 ms poll)", "-",
                            back ? std::to_string(took).substr(0, 5) + " ms" : "not back",
                            block()});
        }

        { // Against a device that stopped reading, with a write stuck in the line.
            std::this_thread::sleep_for(300ms);
            dev.stallAndFill();
            std::this_thread::sleep_for(300ms); // the senders are now stuck in their writes
            double worstCommand = 0;
            onUiWait([&] {
                for (std::size_t k = 0; k < commandQueueLimit; ++k) {
                    const auto t0 = Clock::now();
                    link.command(Bytes{'T'});
                    worstCommand = std::max(worstCommand, ms(Clock::now() - t0));
                }
            });
            double disconnect = 0;
            onUiWait([&] {
                const auto t0 = Clock::now();
                link.toggle();
                disconnect = ms(Clock::now() - t0);
            });
            waitFor([&] { return LinkProbe::sessionsAlive(link) == 0; });
            dev.setReading(true);
            std::this_thread::sleep_for(200ms);
            connectOnUi();
            dev.stallAndFill();
            std::this_thread::sleep_for(300ms);
            double exitStop = 0;
            onUiWait([&] {
                const auto t0 = Clock::now();
                link.exitStop();
                exitStop = ms(Clock::now() - t0);
            });
            dev.setReading(true);
            char line[200];
            std::snprintf(line, sizeof line,
                          "menu command, longest of %zu: %.3f ms; user disconnect: %.2f ms; "
                          "exit stop: %.2f ms",
                          commandQueueLimit, worstCommand, disconnect, exitStop);
            stallLines.push_back(line);
        }
        onUi([] { QCoreApplication::quit(); });
    });
    QCoreApplication::exec();
    driver.join();
    waitFor([&] { return LinkProbe::sessionsAlive(link) == 0; });

    // The real program: SIGTERM while its keep-alive write is stuck on a stalled device.
    double programExit = -1;
#ifdef KELP6_MONITOR_PROGRAM
    {
        dev.setReading(true);
        const std::string config = std::string(dir) + "/config";
        ::mkdir(config.c_str(), 0700);
        ::mkdir((config + "/org.kelp6.monitor").c_str(), 0700);
        std::ofstream(config + "/org.kelp6.monitor/preferences.conf")
            << "[General]\nPort=" << linkPath << "\n";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            ::execl(KELP6_MONITOR_PROGRAM, KELP6_MONITOR_PROGRAM, nullptr);
            ::_exit(127);
        }
        std::this_thread::sleep_for(1s);
        dev.stallAndFill();
        std::this_thread::sleep_for(4200ms); // the first keep-alive (at 5 s) is now stuck
        const auto t0 = Clock::now();
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        programExit = ms(Clock::now() - t0);
        dev.setReading(true);
    }
#endif

    quiet.restore();
    std::printf("| Fault | Reports lost | Connected again | UI thread's longest block |\n");
    std::printf("|---|---|---|---|\n");
    for (const Row& r : rows)
        std::printf("| %s | %s | %s | %.1f ms |\n", r.fault, r.lost.c_str(), r.back.c_str(),
                    r.blockMs);
    std::printf("\nAgainst a device that stopped reading:\n");
    for (const std::string& l : stallLines)
        std::printf("  %s\n", l.c_str());
    if (programExit >= 0)
        std::printf("  kelp6-monitor exit on SIGTERM with a write stuck: %.1f ms\n", programExit);
    ::unlink(linkPath.c_str());
    for (const char* f :
         {"/config/org.kelp6.monitor/preferences.conf", "/config/org.kelp6.monitor", "/config"})
        ::remove((std::string(dir) + f).c_str());
    ::rmdir(dir);
    return 0;
}
