// Fault matrix: a link session against the simulated device, driven the way the window drives
// it (bench/fault_rig.h), through the faults the link must heal by itself. Prints per fault the
// reports lost, the keep-alives lost, the time to be connected again and the UI thread's longest
// block; then the figures against a device that stopped reading: a menu command, a user
// disconnect, the exit stop, and the real program's exit on SIGTERM. It does not pass or fail.
//
//   kelp6-faults
#include "fault_rig.h"
#include "support/temp_dir.h"

#include <csignal>
#include <fstream>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace kelp6;
using namespace kelp6::bench;

namespace kelp6::bench {

Rig::Rig(const std::string& linkPath) : dev(linkPath) {
    ports = {{dev.path(), true, deviceVid, devicePid, dev.serial()}};
    opt.keepAlivePeriod = 100ms;
    opt.timeSyncPeriod = 200ms;
    opt.reader.blink = 5ms;
    opt.enumerate = [this] {
        std::lock_guard lock(portsMutex);
        return Enumeration{true, {}, ports};
    };
    // Every handle can tear its next keep-alive on demand.
    auto connector = [this](const std::string& name) {
        ConnectResult r = connect(name);
        if (r.port) r.port = port = std::make_shared<test::TearingPort>(r.port);
        return r;
    };
    link = std::make_unique<Link>(view, blink, opt, connector);
    link->setPortName(dev.path());
    reconnector = std::make_unique<Reconnector>(
        *link, opt.enumerate, std::make_unique<test::EventfdHotplug>(hotplugFd), 500ms);
    view.waiting = [this] { return reconnector->waiting(); };
    view.poll = &poll;
    poll.setInterval(reconnector->pollPeriod());
    QObject::connect(&poll, &QTimer::timeout, [this] {
        if (!reconnector->waiting() || reconnector->look()) poll.stop();
    });
    hotplugNotifier = new QSocketNotifier(hotplugFd, QSocketNotifier::Read, &poll);
    QObject::connect(hotplugNotifier, &QSocketNotifier::activated, [this] {
        reconnector->onHotplug();
        if (!reconnector->waiting()) poll.stop();
    });
    heartbeat.setTimerType(Qt::PreciseTimer);
    heartbeat.setInterval(2);
    QObject::connect(&heartbeat, &QTimer::timeout, [this] {
        const auto now = Clock::now();
        const auto late =
            std::chrono::duration_cast<std::chrono::microseconds>(now - lastBeat - 2ms).count();
        if (late > longestBlockUs) longestBlockUs = late;
        lastBeat = now;
    });
    heartbeat.start();
}

std::int64_t Rig::reportsLost(std::size_t sentBefore, std::size_t shownBefore) const {
    std::int64_t lost = 0;
    for (int k = 0; k < 200; ++k) { // up to 1 s for reports still on their way
        lost = static_cast<std::int64_t>(dev.reportsSent() - sentBefore) -
               static_cast<std::int64_t>(view.reports - shownBefore);
        if (lost <= 0) break;
        std::this_thread::sleep_for(5ms);
    }
    return std::max<std::int64_t>(lost, 0);
}

Rig::Mark Rig::keepAliveMark() const {
    std::this_thread::sleep_for(30ms); // the last keep-alive's way to the device
    std::size_t decoded = 0;
    for (const auto& r : dev.received())
        decoded += r.payload == Bytes{'U'};
    return {link->line().keepAlivesWhole(), decoded};
}

} // namespace kelp6::bench

namespace {

struct Row {
    const char* fault;
    std::string reportsLost;
    std::string keepAlivesLost;
    std::string back;
    double blockMs;
};

std::string backIn(bool back, double took, const std::string& more = {}) {
    if (!back) return "not back";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g ms", took);
    return buf + more;
}

// Faults on a live link: the line and the device's framing.
void lineFaults(Rig& rig, std::vector<Row>& rows) {
    sim::SimDevice& dev = rig.dev;
    { // The device stops reading for 1.5 s while the user sends commands, then reads again.
        rig.beginFault();
        const auto sent = dev.reportsSent();
        const std::size_t shown = rig.view.reports;
        const auto before = rig.keepAliveMark();
        dev.setReading(false);
        for (int k = 0; k < 3; ++k) {
            onUi([&] { rig.link->command(Bytes{'T'}); });
            std::this_thread::sleep_for(500ms);
        }
        dev.setReading(true);
        std::this_thread::sleep_for(500ms);
        rows.push_back({"stall 1.5 s, then resume (3 commands meanwhile)",
                        std::to_string(rig.reportsLost(sent, shown)),
                        std::to_string(rig.keepAlivesLost(before, rig.keepAliveMark())),
                        "stays connected", rig.block()});
    }
    for (bool newSession : {false, true}) { // A keep-alive torn on the line.
        rig.beginFault();
        const auto sent = dev.reportsSent();
        const std::size_t shown = rig.view.reports;
        const auto before = rig.keepAliveMark();
        rig.port->tearNextKeepAliveAfter(4);
        waitFor([&] { return rig.port->tore(); });
        if (newSession) {
            rig.disconnectOnUi();
            rig.connectOnUi(); // a new session on a new handle
        }
        std::this_thread::sleep_for(1s);
        const long lost = rig.keepAlivesLost(before, rig.keepAliveMark()); // the torn one aside
        rows.push_back(
            {newSession ? "torn keep-alive, then a new session on a new handle" : "torn keep-alive",
             std::to_string(rig.reportsLost(sent, shown)), std::to_string(lost),
             newSession ? "at once, by hand" : "stays connected", rig.block()});
    }
    { // Answers lost on their way back while the device is in step: a spurious resync.
        rig.beginFault();
        const auto sent = dev.reportsSent();
        const std::size_t shown = rig.view.reports;
        const auto before = rig.keepAliveMark();
        const int resyncs = rig.link->line().resyncsSent();
        dev.setAnswering(false);
        waitFor([&] { return rig.link->line().unansweredKeepAlives() >= 2; });
        std::this_thread::sleep_for(30ms); // the second one's way to the device, unanswered
        dev.setAnswering(true);
        waitFor([&] { return rig.link->line().resyncsSent() == resyncs + 2; });
        std::this_thread::sleep_for(500ms);
        rows.push_back({"device in step, two answers lost, then a spurious resync",
                        std::to_string(rig.reportsLost(sent, shown)),
                        std::to_string(rig.keepAlivesLost(before, rig.keepAliveMark())),
                        "stays connected", rig.block()});
    }
    { // 256 bytes of noise that end inside a frame, then 20 reports.
        rig.beginFault();
        const std::size_t shown = rig.view.reports;
        const auto sent = dev.reportsSent();
        const auto before = rig.keepAliveMark();
        dev.sendNoiseBurst();
        for (int k = 0; k < 20; ++k) {
            dev.sendReport(Bytes{'S'});
            std::this_thread::sleep_for(2ms);
        }
        rows.push_back({"noise burst ending inside a frame, then 20 reports",
                        std::to_string(rig.reportsLost(sent, shown)),
                        std::to_string(rig.keepAlivesLost(before, rig.keepAliveMark())),
                        "stays connected", rig.block()});
    }
    { // The port is opened while half a frame waits on the line.
        rig.disconnectOnUi();
        dev.sendRaw(Bytes{0xC0, 0x00, 0x00, 0x00, 0x00, 0x00});
        rig.beginFault();
        rig.connectOnUi();
        const std::size_t shown = rig.view.reports;
        const auto sent = dev.reportsSent();
        for (int k = 0; k < 20; ++k) {
            dev.sendReport(Bytes{'S'});
            std::this_thread::sleep_for(2ms);
        }
        rows.push_back({"port opened mid-frame, then 20 reports",
                        std::to_string(rig.reportsLost(sent, shown)), "-", "-", rig.block()});
    }
}

// The device goes away and comes back.
void replugs(Rig& rig, const std::string& linkPath, std::vector<Row>& rows) {
    sim::SimDevice& dev = rig.dev;
    { // Unplugged; back on a new pty with the same serial number and a hot-plug event.
        rig.beginFault();
        dev.hangUp();
        rig.setPorts({});
        rig.lostAndSettled();
        std::this_thread::sleep_for(600ms); // at least one poll finds nothing
        const std::string old = rig.link->portName();
        int heldMaster = -1, heldSlave = -1; // the old name stays taken: ttyACM0 -> ttyACM1
        ::openpty(&heldMaster, &heldSlave, nullptr, nullptr, nullptr);
        dev.replug();
        ::close(heldMaster);
        ::close(heldSlave);
        rig.setPorts({{dev.path(), true, deviceVid, devicePid, dev.serial()}});
        const auto t0 = Clock::now();
        rig.hotplugEvent();
        const bool back = waitFor([&] { return rig.view.up.load(); });
        const double took =
            ms(Clock::duration(rig.view.connectedAt.load()) - t0.time_since_epoch());
        rows.push_back({"replug under a new name, same serial number (udev event)", "-", "-",
                        backIn(back, took, " (" + old + " -> " + rig.link->portName() + ")"),
                        rig.block()});
    }
    { // A device with no serial number, by a name that reappears; no hot-plug event.
        rig.disconnectOnUi();
        rig.setPorts({});
        rig.link->setPortName(linkPath);
        rig.connectOnUi();
        std::this_thread::sleep_for(200ms);
        rig.beginFault();
        dev.hangUp();
        rig.lostAndSettled();
        std::this_thread::sleep_for(300ms);
        dev.replug();
        const auto t0 = Clock::now();
        const bool back = waitFor([&] { return rig.view.up.load(); });
        const double took =
            ms(Clock::duration(rig.view.connectedAt.load()) - t0.time_since_epoch());
        rows.push_back({"replug under the same name, no udev event (500 ms poll)", "-", "-",
                        backIn(back, took), rig.block()});
    }
}

// Against a device that stopped reading, with writes stuck in the line.
std::string stalled(Rig& rig) {
    std::this_thread::sleep_for(300ms);
    rig.dev.stallAndFill();
    std::this_thread::sleep_for(300ms); // the senders are now stuck in their writes
    double worstCommand = 0, disconnect = 0, exitStop = 0;
    onUiWait([&] {
        for (std::size_t k = 0; k < commandQueueLimit; ++k) {
            const auto t0 = Clock::now();
            rig.link->command(Bytes{'T'});
            worstCommand = std::max(worstCommand, ms(Clock::now() - t0));
        }
    });
    onUiWait([&] {
        const auto t0 = Clock::now();
        rig.link->toggle();
        disconnect = ms(Clock::now() - t0);
    });
    waitFor([&] { return LinkProbe::sessionsAlive(*rig.link) == 0; });
    rig.dev.setReading(true);
    std::this_thread::sleep_for(200ms);
    rig.connectOnUi();
    rig.dev.stallAndFill();
    std::this_thread::sleep_for(300ms);
    onUiWait([&] {
        const auto t0 = Clock::now();
        rig.link->exitStop();
        exitStop = ms(Clock::now() - t0);
    });
    rig.dev.setReading(true);
    char line[200];
    std::snprintf(line, sizeof line,
                  "menu command, longest of %zu: %.3f ms; user disconnect: %.2f ms; "
                  "exit stop: %.2f ms",
                  commandQueueLimit, worstCommand, disconnect, exitStop);
    return line;
}

// The real program: SIGTERM while its keep-alive write is stuck on a stalled device.
double programExit(sim::SimDevice& dev, const std::string& dir, const std::string& linkPath) {
#ifdef KELP6_MONITOR_PROGRAM
    dev.setReading(true);
    const std::string config = dir + "/config";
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
    const double took = ms(Clock::now() - t0);
    dev.setReading(true);
    return took;
#else
    (void)dev, (void)dir, (void)linkPath;
    return -1;
#endif
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QuietOutput quiet;
    test::TempDir dir;
    const std::string linkPath = dir.path + "/ttyKELP";
    std::vector<Row> rows;
    std::string stallLine;
    double exitMs = -1;
    {
        Rig rig(linkPath);
        std::jthread driver([&] {
            rig.connectOnUi();
            std::this_thread::sleep_for(300ms);
            lineFaults(rig, rows);
            replugs(rig, linkPath, rows);
            stallLine = stalled(rig);
            onUi([] { QCoreApplication::quit(); });
        });
        QCoreApplication::exec();
        driver.join();
        waitFor([&] { return LinkProbe::sessionsAlive(*rig.link) == 0; });
        rig.link.reset();
        exitMs = programExit(rig.dev, dir.path, linkPath);
    }
    quiet.restore();
    std::printf("| Fault | Reports lost | Keep-alives lost | Connected again | UI thread's longest "
                "block |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const Row& r : rows)
        std::printf("| %s | %s | %s | %s | %.1f ms |\n", r.fault, r.reportsLost.c_str(),
                    r.keepAlivesLost.c_str(), r.back.c_str(), r.blockMs);
    std::printf("\nAgainst a device that stopped reading:\n  %s\n", stallLine.c_str());
    if (exitMs >= 0)
        std::printf("  kelp6-monitor exit on SIGTERM with a write stuck: %.1f ms\n", exitMs);
    return 0;
}
