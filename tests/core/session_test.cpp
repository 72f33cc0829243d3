#include "core/link.h"
#include "core/reconnector.h"
#include "sim.h"
#include "slip/slip.h"
#include "support/capture.h"
#include "support/eventually.h"
#include "support/fakes.h"
#include "support/link_probe.h"
#include "support/recording_events.h"
#include "support/tearing_port.h"
#include "support/temp_dir.h"
#include "support/thread_scheduler.h"
#include "support/watched_port.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <thread>

using namespace kelp6;
using namespace std::chrono_literals;
using test::hex;

namespace {

long count(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
}

// Each test runs with the six threads of the window's sessions and with the feeder's four.
struct SessionFixture : testing::TestWithParam<bool> {
    SessionFixture() {
        opt.fewerThreads = GetParam();
        opt.keepAlivePeriod = 100ms;
        opt.timeSyncPeriod = 200ms;
        // 1600000000.5 s: the time-sync value is 0x5F5E1000 whatever the tick's lateness.
        opt.wallClock = [] {
            return std::chrono::system_clock::time_point(1'600'000'000s + 500ms);
        };
    }
    void start(Connector connector = connectPort) {
        link = std::make_unique<Link>(view, blinker, opt, std::move(connector));
        link->setPortName(dev.path());
    }
    // start() with each port the link opens watched through `port`, and writes that give up
    // after `writeTimeout`.
    void startWatched(std::chrono::milliseconds writeTimeout = defaultWriteTimeout) {
        start([this, writeTimeout](const std::string& name) {
            ConnectResult r = connect(name, writeTimeout);
            if (r.port) r.port = port = std::make_shared<test::WatchedPort>(r.port);
            return r;
        });
    }
    // Stops the device reading and fills the line, so that every further write waits. The
    // kernel moves queued bytes on to the reading side a little later and so makes room again
    // after the first write that timed out: fill until a whole write time-out passes unused.
    void stall() {
        dev.setReading(false);
        const auto port = link->ser().get();
        EXPECT_FALSE(port->write(Bytes(1 << 20, 0x41)).ok());
        while (port->write(Bytes(4096, 0x41)).n > 0) {
        }
    }
    std::vector<std::string> log() const { return test::withoutStamps(err.lines()); }
    // The link's own events, without the reports and blinks.
    std::vector<std::string> linkEvents() const {
        std::vector<std::string> out;
        for (const std::string& w : view.whats())
            if (w.rfind("connected:", 0) == 0 || w.rfind("disconnected:", 0) == 0 || w == "waiting")
                out.push_back(w);
        return out;
    }
    bool settled() {
        return LinkProbe::sessionsAlive(*link) == 0 ||
               (link->connected() && LinkProbe::sessionsAlive(*link) == 1);
    }

    test::FdCapture err{2};
    test::FdCapture out{1};
    test::RecordingEvents view;
    ThreadScheduler blinker;
    sim::SimDevice dev;
    SessionOptions opt;
    std::unique_ptr<Link> link;
    std::shared_ptr<test::WatchedPort> port; // the last one opened, after startWatched()
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Threads, SessionFixture, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                             return p.param ? "Four" : "Six";
                         });

TEST_P(SessionFixture, ConnectStartsTheSessionAndFeedsTheDevice) {
    start();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(link->connectAttempt());
    EXPECT_TRUE(link->connected());
    EXPECT_TRUE(link->ser().get());
    EXPECT_EQ(view.whats(), std::vector<std::string>{"connected:" + dev.path()});

    ASSERT_TRUE(dev.waitForReceived(4, 3s)); // keep-alives at 100, 200, 300 ms, a sync at 200
    const auto got = dev.received();
    const Bytes keepAlive = hex("00 02 FF FF FF FF 55 53");
    const Bytes timeSync = hex("00 12 FF FF FF FF 07 01 00 00 10 5E 5F E3");
    EXPECT_EQ(got[0].frame, keepAlive);
    EXPECT_GE(got[0].at - t0, 100ms) << "first keep-alive one period after the start";
    auto sync = std::find_if(got.begin(), got.end(), [&](auto& r) { return r.frame == timeSync; });
    ASSERT_NE(sync, got.end()) << "the time sync carries the tick's moment";
    EXPECT_GE(sync->at - t0, 200ms);
    EXPECT_EQ(dev.deviceClock(), 1'600'000'000u);
    EXPECT_TRUE(out.text().empty()) << out.text();
}

TEST_P(SessionFixture, UserDisconnectStopsTheWorkersAndTheWatcherEndsTheSession) {
    start();
    ASSERT_TRUE(link->connectAttempt());
    ASSERT_TRUE(dev.waitForReceived(1, 3s));
    view.clear();
    link->toggle();
    EXPECT_FALSE(link->connected());
    ASSERT_TRUE(eventually([&] { return LinkProbe::sessionsAlive(*link) == 0; }));
    EXPECT_EQ(linkEvents(), std::vector<std::string>{"disconnected:user"})
        << "told once, by the toggle; the watcher that ends the session tells nothing";
    const auto lines = log();
    for (const char* line : {"reader quit", "tickerPerioder quit", "tickerTimesyncer quit",
                             "slipdec err Port has been closed", "send decErr !!!"})
        EXPECT_EQ(count(lines, line), 1) << line;
    EXPECT_FALSE(link->ser().get() == nullptr)
        << "ser keeps the closed handle until the next attempt";
}

// Under systemd's journal an unplug shows the admin one line, the lost link as a warning: the
// session's own lines (the read error pair, the workers' quit lines) go at debug priority,
// which `journalctl -p info` leaves out. No line carries a date of its own.
TEST_P(SessionFixture, UnderTheJournalAnUnplugShowsOnlyTheLostLinkAboveDebug) {
    struct stat st {};
    ASSERT_EQ(::fstat(2, &st), 0); // the capture's file stands for the journal's stream
    ::setenv("JOURNAL_STREAM",
             (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
    start();
    const std::string path = dev.path();
    ASSERT_TRUE(link->connectAttempt());
    ASSERT_TRUE(dev.waitForReceived(1, 3s));
    dev.hangUp();
    ASSERT_TRUE(view.waitFor("disconnected:lost"));
    ASSERT_TRUE(eventually([&] { return LinkProbe::sessionsAlive(*link) == 0; }));
    ::unsetenv("JOURNAL_STREAM");
    std::vector<std::string> aboveDebug, debug;
    for (const std::string& l : err.lines()) {
        ASSERT_TRUE(l.size() > 3 && l[0] == '<' && l[1] >= '0' && l[1] <= '7' && l[2] == '>')
            << "no priority: " << l;
        (l[1] == '7' ? debug : aboveDebug).push_back(l);
    }
    EXPECT_EQ(aboveDebug,
              std::vector<std::string>{"<4>Lost the link to " + path + "; waiting for the device"});
    for (const char* line : {"<7>reader quit", "<7>tickerPerioder quit", "<7>tickerTimesyncer quit",
                             "<7>send decErr !!!"})
        EXPECT_EQ(count(debug, line), 1) << line;
    EXPECT_EQ(
        std::count_if(debug.begin(), debug.end(),
                      [](const std::string& l) { return l.rfind("<7>slipdec err ", 0) == 0; }),
        1);
}

TEST_P(SessionFixture, UnplugEndsTheSessionWithoutDialogAndReconnectStartsOneOfEachWorker) {
    startWatched();
    const int threadsBefore = test::countThreads();
    // Reader, decoder, two periodic senders, command sender, watcher; the feeder's sessions
    // have neither the reader nor the second sender.
    const int sessionThreads = opt.fewerThreads ? 4 : 6;
    ASSERT_TRUE(link->connectAttempt());
    EXPECT_EQ(test::countThreads(), threadsBefore + sessionThreads);
    ASSERT_TRUE(dev.waitForReceived(1, 3s));
    const long writesAtUnplug = port->begun();
    view.clear();
    dev.hangUp();
    ASSERT_TRUE(view.waitFor("disconnected:lost"));
    EXPECT_FALSE(link->connected());
    ASSERT_TRUE(eventually([&] { return LinkProbe::sessionsAlive(*link) == 0; }));
    EXPECT_EQ(linkEvents(), (std::vector<std::string>{"disconnected:lost", "waiting"}))
        << "no cannot-open: no dialog";
    const auto lines = log();
    for (const char* line : {"reader quit", "tickerPerioder quit", "tickerTimesyncer quit"})
        EXPECT_EQ(count(lines, line), 1) << line;
    EXPECT_EQ(test::countThreads(), threadsBefore - 1) << "only the simulator's own thread ended";
    // With the session's threads gone no write can follow. The senders stopped with the
    // session: after the unplug at most one write each, for a tick that came before the link
    // noticed it; and every write that failed said so on standard output, nothing else did.
    EXPECT_LE(port->begun() - writesAtUnplug, 2) << "the senders went on after the unplug";
    std::vector<std::string> failed;
    for (const std::string& e : port->endings())
        if (!e.empty()) failed.push_back(e);
    EXPECT_EQ(out.lines(), failed);

    ASSERT_TRUE(dev.replug());
    link->setPortName(dev.path());
    ASSERT_TRUE(link->connectAttempt());
    EXPECT_EQ(test::countThreads(), threadsBefore + sessionThreads);
    EXPECT_EQ(LinkProbe::sessionsAlive(*link), 1u);
    // One keep-alive sender: one keep-alive a period (100 ms), where two senders would send
    // twice as many. Counted over a span, so a reader late under load (which bunches the
    // arrivals it stamps) cannot tell one sender from two.
    dev.clearReceived();
    const auto keepAlives = [&] {
        std::vector<std::chrono::steady_clock::time_point> at;
        for (const auto& r : dev.received())
            if (r.payload == Bytes{'U'}) at.push_back(r.at);
        return at;
    };
    ASSERT_TRUE(eventually([&] { return keepAlives().size() >= 8; }, 10s));
    const auto at = keepAlives();
    const auto span = at.back() - at.front();
    EXPECT_LE(static_cast<double>(at.size() - 1),
              std::chrono::duration<double>(span + 200ms) / 100ms)
        << at.size() << " keep-alives in " << std::chrono::duration<double>(span).count() << " s";
}

TEST_P(SessionFixture, FailedConnectShowsTheDialogAndChangesNothingElse) {
    start();
    link->setPortName("/dev/kelp6-not-here");
    EXPECT_FALSE(link->connectAttempt());
    EXPECT_EQ(view.whats(),
              std::vector<std::string>{"disconnected:cannot open " + std::to_string(ENOENT)});
    EXPECT_FALSE(link->connected());
    EXPECT_EQ(link->ser().get(), nullptr);
    EXPECT_EQ(LinkProbe::sessionsAlive(*link), 0u);

    view.clear();
    link->setPortName("");
    link->toggle(); // no port chosen: nothing at all
    EXPECT_TRUE(view.whats().empty());
}

TEST_P(SessionFixture, UnplugRacingDisconnectOrExitSendsTheStopSignalsOnce) {
    start();
    constexpr int rounds = 20;
    for (int k = 0; k < rounds; ++k) {
        ASSERT_TRUE(link->connectAttempt());
        std::jthread unplug([&] { dev.hangUp(); });
        if (k % 2)
            link->toggle();
        else
            link->exitStop();
        unplug.join();
        ASSERT_TRUE(eventually([&] { return LinkProbe::sessionsAlive(*link) == 0; }))
            << "round " << k;
        ASSERT_TRUE(dev.replug());
        link->setPortName(dev.path());
    }
    const auto lines = log();
    EXPECT_EQ(count(lines, "reader quit"), rounds);
    EXPECT_EQ(count(lines, "tickerPerioder quit"), rounds);
    EXPECT_EQ(count(lines, "tickerTimesyncer quit"), rounds);
    EXPECT_EQ(count(lines, "send decErr !!!"), rounds);
}

TEST_P(SessionFixture, ExitStopDoesNotWaitForADeviceThatStoppedReading) {
    startWatched(30s); // a write on a full line waits 30 s, unless the stop cancels it
    ASSERT_TRUE(link->connectAttempt());
    ASSERT_TRUE(dev.stallAndFill());
    // The line is full and the device reads nothing: a write in progress now cannot end by
    // itself. The next keep-alive tick starts one.
    ASSERT_TRUE(eventually([&] { return port->inProgress() > 0; }));
    const auto t0 = std::chrono::steady_clock::now();
    link->exitStop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the stuck write was waited out";
    EXPECT_EQ(port->inProgress(), 0);
    const auto endings = port->endings();
    EXPECT_EQ(std::count(endings.begin(), endings.end(), writeTimeoutText), 0);
    EXPECT_GE(std::count(endings.begin(), endings.end(), portClosedText), 1)
        << "the stuck write ended by the stop's cancel";
    EXPECT_FALSE(link->connected());
    link.reset(); // joins every thread
    const auto lines = log();
    EXPECT_EQ(count(lines, "reader quit"), 1);
    EXPECT_EQ(count(lines, "tickerTimesyncer quit"), 1);
    link = nullptr;
}

TEST_P(SessionFixture, ExitStopWithoutASessionDoesNothing) {
    start();
    link->exitStop();
    EXPECT_TRUE(view.whats().empty());
    EXPECT_TRUE(log().empty());
}

TEST_P(SessionFixture, FeedingTurnedOffAndOnIsToldOncePerChange) {
    start();
    link->setFeeding(false);
    link->setFeeding(false);
    link->setFeeding(true);
    link->setFeeding(true);
    EXPECT_EQ(view.whats(), (std::vector<std::string>{"withheld:on", "withheld:off"}));
}

TEST_P(SessionFixture, StressOfRandomConnectDisconnectUnplugLeaksNothing) {
    opt.keepAlivePeriod = 7ms;
    opt.timeSyncPeriod = 11ms;
    opt.firstReadDelay = 1ms;
    start();
    dev.setAnswering(true);
    const int fdsBefore = test::countOpenFds();
    const int threadsBefore = test::countThreads();

    std::atomic<int> cycle{0};
    std::atomic<bool> done{false};
    std::jthread watchdog([&] {
        int last = -1;
        auto lastChange = std::chrono::steady_clock::now();
        while (!done) {
            std::this_thread::sleep_for(50ms);
            if (cycle != last) {
                last = cycle;
                lastChange = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - lastChange > 10s) {
                std::fprintf(stderr, "cycle %d did not finish within 10 s\n", last);
                std::abort();
            }
        }
    });

    std::mt19937 rng(12345);
    constexpr int cycles = 240;
    int unplugs = 0, disconnects = 0;
    for (; cycle < cycles; ++cycle) {
        if (!link->connected()) {
            ASSERT_TRUE(link->connectAttempt());
            if (rng() % 2) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 15));
            ASSERT_TRUE(eventually([&] { return view.lastLink().rfind("connected:", 0) == 0; }, 2s))
                << "a late watcher of an earlier session told a disconnect";
        }
        if (rng() % 3 == 0) dev.sendRaw(hex("C0 00 00 00 00 00 00 55 55 C0 C0 DB"));
        switch (rng() % 3) {
        case 0:
            link->toggle();
            ++disconnects;
            break;
        case 1:
            dev.hangUp();
            ASSERT_TRUE(dev.replug());
            link->setPortName(dev.path());
            ++unplugs;
            break;
        default:
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
            break;
        }
        ASSERT_TRUE(eventually([&] { return settled(); })) << "cycle " << cycle;
    }
    link->exitStop();
    ASSERT_TRUE(eventually([&] { return LinkProbe::sessionsAlive(*link) == 0; }));
    done = true;
    watchdog.join();
    EXPECT_GT(unplugs, 40);
    EXPECT_GT(disconnects, 40);
    EXPECT_EQ(test::countOpenFds(), fdsBefore);
    EXPECT_EQ(test::countThreads(), threadsBefore);
}

TEST_P(SessionFixture, CommandsReturnAtOnceAndGoOutInOrder) {
    start();
    ASSERT_TRUE(link->connectAttempt());
    link->command(Bytes{'T'});
    link->command(Bytes{'S'});
    ASSERT_TRUE(eventually([&] {
        const auto whats = view.whats();
        return std::find(whats.begin(), whats.end(), "report:S") != whats.end();
    }));
    std::vector<Bytes> sent;
    for (const auto& r : dev.received())
        if (r.payload != Bytes{'U'} && r.payload[0] != 0x07) sent.push_back(r.payload);
    EXPECT_EQ(sent, (std::vector<Bytes>{{'T'}, {'S'}}));

    // Against a device that stopped reading: the commands queue instead of holding the caller,
    // and the user disconnect cancels the write in progress instead of waiting for it.
    stall();
    auto worst = std::chrono::steady_clock::duration{};
    for (std::size_t k = 0; k < commandQueueLimit + 3; ++k) { // the queue fills up
        const auto t0 = std::chrono::steady_clock::now();
        link->command(Bytes{'T'});
        worst = std::max(worst, std::chrono::steady_clock::now() - t0);
    }
    EXPECT_LT(worst, 100ms) << "a write waits up to 500 ms on this device";
    const auto t0 = std::chrono::steady_clock::now();
    link->toggle();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
    ASSERT_TRUE(eventually([&] { return LinkProbe::sessionsAlive(*link) == 0; }));
    EXPECT_NE(out.text().find("Too many commands waiting"), std::string::npos);
    EXPECT_FALSE(link->awaitingDevice()) << "a user disconnect is not waited out";
}

TEST_P(SessionFixture, CommandWithoutASessionFailsAtOnceWithItsLine) {
    start();
    link->command(Bytes{'T'});
    EXPECT_EQ(out.text(), "Port is not open\n");
}

// Replugged under the same name (a symbolic link that reappears): the link comes back by itself.
TEST_P(SessionFixture, LostLinkReconnectsToTheSameNameWhenItReappears) {
    test::TempDir dir;
    const std::string linkPath = dir.path + "/ttyKELP";
    sim::SimDevice linked(linkPath);
    // Periods far longer than the test: what reaches the device is the keep-alive and then the
    // time that a session that came back sends at once, the device having gone unfed (and
    // perhaps without power) while it was away.
    opt.keepAlivePeriod = 60s;
    opt.timeSyncPeriod = 60s;
    link = std::make_unique<Link>(view, blinker, opt);
    Reconnector reconnector(
        *link, [] { return Enumeration{}; }, nullptr);
    link->setPortName(linked.name());
    ASSERT_TRUE(link->connectAttempt());
    linked.hangUp();
    ASSERT_TRUE(view.waitFor("disconnected:lost"));
    EXPECT_TRUE(view.waitFor("waiting"));
    EXPECT_TRUE(link->awaitingDevice());
    EXPECT_FALSE(reconnector.look()) << "the device is still gone";
    ASSERT_TRUE(linked.replug());
    ASSERT_TRUE(reconnector.look());
    EXPECT_TRUE(link->connected());
    EXPECT_FALSE(link->awaitingDevice());
    EXPECT_EQ(view.lastLink(), "connected:" + linkPath + " back");
    ASSERT_TRUE(linked.waitForReceived(2, 3s)) << "the new session feeds the device at once";
    const auto got = linked.received();
    EXPECT_EQ(got[0].payload, Bytes{'U'});
    EXPECT_TRUE(got[1].payload.size() == 7 && got[1].payload[0] == 0x07) << "the time next";
    const auto lines = log();
    EXPECT_EQ(count(lines, "Lost the link to " + linkPath + "; waiting for the device"), 1);
    EXPECT_EQ(count(lines, "Reconnected to " + linkPath), 1);
    link.reset();
}

// Ports renumbered while the device was away: another KELP-6, without the lost device's serial
// number, took its old name; the device itself came back under a new one.
TEST_P(SessionFixture, LostLinkFollowsTheSerialNumberAndLeavesAnotherDeviceAlone) {
    test::TempDir dir;
    const std::string acm0 = dir.path + "/ttyACM0", acm1 = dir.path + "/ttyACM1";
    sim::SimDevice other;
    ASSERT_EQ(::symlink(dev.path().c_str(), acm0.c_str()), 0);
    std::mutex m;
    std::vector<PortInfo> ports = {{"/dev/ttyS0", false, "0000", "0000"},
                                   {acm0, true, "0483", "A26A", dev.serial()}};
    opt.enumerate = [&] {
        std::lock_guard lock(m);
        return Enumeration{true, {}, ports};
    };
    link = std::make_unique<Link>(view, blinker, opt);
    Reconnector reconnector(*link, opt.enumerate, nullptr);
    link->setPortName(acm0);
    ASSERT_TRUE(link->connectAttempt());
    EXPECT_EQ(link->deviceSerial(), dev.serial()) << "learnt at the connect";
    EXPECT_TRUE(view.waitFor("connected:" + acm0 + " " + dev.serial()));

    dev.hangUp();
    ASSERT_TRUE(view.waitFor("disconnected:lost"));
    ASSERT_TRUE(dev.replug());
    {
        std::lock_guard lock(m);
        ::unlink(acm0.c_str());
        ASSERT_EQ(::symlink(other.path().c_str(), acm0.c_str()), 0);
        ports[1].serial = ""; // the device now under the old name reports none
    }
    EXPECT_FALSE(reconnector.look()) << "not the device that was lost";
    {
        std::lock_guard lock(m);
        ASSERT_EQ(::symlink(dev.path().c_str(), acm1.c_str()), 0);
        ports.push_back({acm1, true, "0483", "A26A", dev.serial()});
    }
    ASSERT_TRUE(reconnector.look());
    EXPECT_EQ(link->portName(), acm1);
    EXPECT_TRUE(view.waitFor("connected:" + acm1 + " " + dev.serial() + " back"));
    ASSERT_TRUE(dev.waitForReceived(1, 3s));
    link.reset();
    EXPECT_EQ(other.received().size(), 0u) << "the other device was never written to";
}

TEST_P(SessionFixture, NoWaitAfterAUserDisconnectOrWithAutomaticReconnectOff) {
    start();
    ASSERT_TRUE(link->connectAttempt());
    link->toggle();
    ASSERT_TRUE(eventually([&] { return LinkProbe::sessionsAlive(*link) == 0; }));
    EXPECT_FALSE(link->awaitingDevice());
    EXPECT_EQ(count(view.whats(), "disconnected:lost"), 0);
    EXPECT_EQ(count(view.whats(), "waiting"), 0);

    link->setAutoReconnect(false);
    ASSERT_TRUE(link->connectAttempt());
    dev.hangUp();
    ASSERT_TRUE(view.waitFor("disconnected:lost"));
    EXPECT_FALSE(link->awaitingDevice());
    link->setAutoReconnect(true);
    link->awaitDevice(); // as after a failed start-up attempt
    EXPECT_TRUE(link->awaitingDevice());
    link->setAutoReconnect(false);
    EXPECT_FALSE(link->awaitingDevice()) << "turning it off ends the wait";
}

// A keep-alive torn on the line, then the session ends and a new one starts on a new port
// handle. After a user disconnect the device still holds the torn frame, and the link, which
// remembers it, ends it at once. After an unplug the device was reset, so that guess is wrong,
// and the keep-alives that go unanswered steer it back.
TEST_P(SessionFixture, TornKeepAliveIsHealedInANewSessionOnANewHandle) {
    opt.keepAlivePeriod = 60ms;
    opt.timeSyncPeriod = 10s; // only keep-alives on the line
    std::shared_ptr<test::TearingPort> port;
    auto connector = [&](const std::string& name) {
        ConnectResult r = connect(name);
        if (r.port) r.port = port = std::make_shared<test::TearingPort>(r.port);
        return r;
    };
    test::TempDir dir;
    sim::SimDevice dev(dir.path + "/ttyKELP"); // the same name after a replug
    for (bool unplug : {false, true}) {
        link = std::make_unique<Link>(view, blinker, opt, connector);
        link->setPortName(dev.name());
        ASSERT_TRUE(link->connectAttempt());
        ASSERT_TRUE(eventually([&] { return dev.validReceived() >= 2; }));
        port->tearNextKeepAliveAfter(4);
        ASSERT_TRUE(eventually([&] { return link->line().torn(); }));
        if (unplug) {
            dev.hangUp();
            ASSERT_TRUE(dev.replug());
            ASSERT_TRUE(eventually([&] { return !link->connected(); }));
        } else {
            link->toggle();
        }
        ASSERT_TRUE(eventually([&] { return LinkProbe::sessionsAlive(*link) == 0; }));
        dev.clearReceived();
        ASSERT_TRUE(link->connectAttempt()) << "a new handle";
        ASSERT_TRUE(eventually([&] { return dev.validReceived() >= 1; }));
        // Each keep-alive ends one frame at the device: the first good one is among the first
        // four, and right after the torn one where the link knew what the device holds.
        const auto got = dev.received();
        const auto firstGood = std::find_if(got.begin(), got.end(),
                                            [](const auto& r) { return r.payload == Bytes{'U'}; });
        EXPECT_LE(firstGood - got.begin(), 3)
            << (unplug ? "after an unplug" : "after a disconnect");
        if (!unplug) {
            EXPECT_EQ(firstGood - got.begin(), 1) << "the torn frame is ended before the first";
            EXPECT_EQ(got.front().payload, Bytes{0x00}) << "as a bad packet";
        }
        // After an unplug the device's framing is not known: unanswered keep-alives bring one
        // resync, which under load may come after the first good frame.
        if (unplug)
            EXPECT_TRUE(eventually([&] { return link->line().resyncsSent() == 1; }))
                << link->line().resyncsSent();
        else
            EXPECT_EQ(link->line().resyncsSent(), 0);
        link.reset();
    }
}

TEST_P(SessionFixture, SilentDeviceGetsFourResyncsAndNoMore) {
    opt.keepAlivePeriod = 20ms;
    opt.timeSyncPeriod = 10s;
    dev.setAnswering(false);
    start();
    ASSERT_TRUE(link->connectAttempt());
    ASSERT_TRUE(dev.waitForReceived(12, 5s)) << "a dozen keep-alives, whole or not";
    ASSERT_TRUE(eventually([&] { return link->line().resyncsSent() == 4; }));
    const auto seen = dev.received().size();
    ASSERT_TRUE(dev.waitForReceived(seen + 6, 5s));
    EXPECT_EQ(link->line().resyncsSent(), 4);
    dev.setAnswering(true);
    ASSERT_TRUE(view.waitFor("act:on")) << "it ended in step, as it began";
}
