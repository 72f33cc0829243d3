#include "core/session.h"
#include "sim.h"
#include "slip/slip.h"
#include "support/capture.h"
#include "support/eventually.h"
#include "support/fakes.h"
#include "support/link_probe.h"
#include "support/recording_view.h"
#include "support/thread_scheduler.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <random>
#include <thread>

using namespace kelp6;
using namespace std::chrono_literals;
using test::hex;

namespace {

const std::string connectedTitle = std::string("title:") + titleConnected;
const std::string notConnectedTitle = std::string("title:") + titleNotConnected;

long count(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
}

struct SessionFixture : testing::Test {
    SessionFixture() {
        opt.keepAlivePeriod = 100ms;
        opt.timeSyncPeriod = 200ms;
        // 1600000000.5 s: the time-sync value is 0x5F5E1000 whatever the tick's lateness.
        opt.wallClock = [] {
            return std::chrono::system_clock::time_point(1'600'000'000s + 500ms);
        };
    }
    void start() {
        link = std::make_unique<Link>(view, blinker, opt);
        link->setPortName(dev.path());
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
    bool settled() {
        return LinkProbe::sessionsAlive(*link) == 0 ||
               (link->connected() && LinkProbe::sessionsAlive(*link) == 1);
    }

    test::FdCapture err{2};
    test::FdCapture out{1};
    test::RecordingView view;
    ThreadScheduler blinker;
    sim::SimDevice dev;
    SessionOptions opt;
    std::unique_ptr<Link> link;
};

} // namespace

TEST_F(SessionFixture, ConnectStartsTheSessionAndFeedsTheDevice) {
    start();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(link->connectAttempt());
    EXPECT_TRUE(link->connected());
    EXPECT_TRUE(link->ser().get());
    EXPECT_EQ(view.whats(), (std::vector<std::string>{"savePort:" + dev.path(), "icon:cancel",
                                                      "btnAct:on", "menuBtn:on", connectedTitle}));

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

TEST_F(SessionFixture, UserDisconnectStopsTheWorkersAndTheWatcherEndsTheSession) {
    start();
    ASSERT_TRUE(link->connectAttempt());
    ASSERT_TRUE(dev.waitForReceived(1, 3s));
    view.clear();
    link->toggle();
    EXPECT_FALSE(link->connected());
    ASSERT_TRUE(view.waitFor(notConnectedTitle));
    ASSERT_TRUE(eventually([&] { return LinkProbe::sessionsAlive(*link) == 0; }));
    const auto whats = view.whats();
    EXPECT_EQ(std::vector<std::string>(whats.begin(), whats.begin() + 3),
              (std::vector<std::string>{"btnAct:off", "menuBtn:off", "icon:confirm"}));
    EXPECT_EQ(count(whats, "dialog"), 0);
    const auto lines = log();
    for (const char* line : {"reader quit", "tickerPerioder quit", "tickerTimesyncer quit",
                             "slipdec err Port has been closed", "send decErr !!!"})
        EXPECT_EQ(count(lines, line), 1) << line;
    EXPECT_FALSE(link->ser().get() == nullptr)
        << "ser keeps the closed handle until the next attempt";
}

TEST_F(SessionFixture, UnplugEndsTheSessionWithoutDialogAndReconnectStartsOneOfEachWorker) {
    start();
    const int threadsBefore = test::countThreads();
    ASSERT_TRUE(link->connectAttempt());
    EXPECT_EQ(test::countThreads(), threadsBefore + 6)
        << "reader, decoder, two periodic senders, command sender, watcher";
    ASSERT_TRUE(dev.waitForReceived(1, 3s));
    dev.hangUp();
    ASSERT_TRUE(view.waitFor(notConnectedTitle));
    EXPECT_FALSE(link->connected());
    ASSERT_TRUE(eventually([&] { return LinkProbe::sessionsAlive(*link) == 0; }));
    EXPECT_EQ(count(view.whats(), "dialog"), 0);
    const auto lines = log();
    for (const char* line : {"reader quit", "tickerPerioder quit", "tickerTimesyncer quit"})
        EXPECT_EQ(count(lines, line), 1) << line;
    std::this_thread::sleep_for(350ms);
    EXPECT_TRUE(out.text().empty()) << "nothing was sent after the unplug: " << out.text();
    EXPECT_EQ(test::countThreads(), threadsBefore - 1) << "only the simulator's own thread ended";

    ASSERT_TRUE(dev.replug());
    link->setPortName(dev.path());
    ASSERT_TRUE(link->connectAttempt());
    EXPECT_EQ(test::countThreads(), threadsBefore + 6);
    EXPECT_EQ(LinkProbe::sessionsAlive(*link), 1u);
    // One keep-alive sender: keep-alives a period apart, where two senders would interleave.
    dev.clearReceived();
    ASSERT_TRUE(eventually([&] {
        std::size_t n = 0;
        for (const auto& r : dev.received())
            n += r.payload == Bytes{'U'};
        return n >= 3;
    }));
    std::vector<std::chrono::steady_clock::time_point> at;
    for (const auto& r : dev.received())
        if (r.payload == Bytes{'U'}) at.push_back(r.at);
    for (std::size_t k = 1; k < at.size(); ++k)
        EXPECT_GE(at[k] - at[k - 1], 50ms) << "keep-alive " << k;
}

TEST_F(SessionFixture, FailedConnectShowsTheDialogAndChangesNothingElse) {
    start();
    link->setPortName("/dev/kelp6-not-here");
    EXPECT_FALSE(link->connectAttempt());
    EXPECT_EQ(view.whats(), (std::vector<std::string>{"dialog", notConnectedTitle}));
    EXPECT_FALSE(link->connected());
    EXPECT_EQ(link->ser().get(), nullptr);
    EXPECT_EQ(LinkProbe::sessionsAlive(*link), 0u);

    view.clear();
    link->setPortName("");
    link->toggle(); // no port chosen: nothing at all
    EXPECT_TRUE(view.whats().empty());
}

TEST_F(SessionFixture, UnplugRacingDisconnectOrExitSendsTheStopSignalsOnce) {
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

TEST_F(SessionFixture, ExitStopDoesNotWaitForADeviceThatStoppedReading) {
    start();
    ASSERT_TRUE(link->connectAttempt());
    stall();
    std::this_thread::sleep_for(150ms); // the senders are now stuck in their writes
    const auto start = std::chrono::steady_clock::now();
    link->exitStop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms) << "the stuck writes are cancelled";
    EXPECT_FALSE(link->connected());
    link.reset(); // joins every thread
    const auto lines = log();
    EXPECT_EQ(count(lines, "reader quit"), 1);
    EXPECT_EQ(count(lines, "tickerTimesyncer quit"), 1);
    link = nullptr;
}

TEST_F(SessionFixture, ExitStopWithoutASessionDoesNothing) {
    start();
    link->exitStop();
    EXPECT_TRUE(view.whats().empty());
    EXPECT_TRUE(log().empty());
}

TEST_F(SessionFixture, StressOfRandomConnectDisconnectUnplugLeaksNothing) {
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
            ASSERT_TRUE(eventually([&] { return view.lastTitle() == titleConnected; }, 2s))
                << "a late watcher of an earlier session changed the title";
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

TEST_F(SessionFixture, CommandsReturnAtOnceAndGoOutInOrder) {
    start();
    ASSERT_TRUE(link->connectAttempt());
    link->command(Bytes{'T'});
    link->command(Bytes{'S'});
    ASSERT_TRUE(eventually([&] {
        const auto whats = view.whats();
        return std::any_of(whats.begin(), whats.end(),
                           [](const std::string& w) { return w.find(": Stop") != w.npos; });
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

TEST_F(SessionFixture, CommandWithoutASessionFailsAtOnceWithItsLine) {
    start();
    link->command(Bytes{'T'});
    EXPECT_EQ(out.text(), "Port is not open\n");
}

// Replugged under the same name (a symbolic link that reappears): the link comes back by itself.
TEST_F(SessionFixture, LostLinkReconnectsToTheSameNameWhenItReappears) {
    char dir[] = "/tmp/kelp6-link-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    const std::string linkPath = std::string(dir) + "/ttyKELP";
    {
        sim::SimDevice linked(linkPath);
        link = std::make_unique<Link>(view, blinker, opt);
        link->setPortName(linked.name());
        ASSERT_TRUE(link->connectAttempt());
        linked.hangUp();
        ASSERT_TRUE(view.waitFor("linkLost"));
        EXPECT_TRUE(link->awaitingDevice());
        EXPECT_FALSE(link->reconnectIfBack()) << "the device is still gone";
        ASSERT_TRUE(linked.replug());
        ASSERT_TRUE(link->reconnectIfBack());
        EXPECT_TRUE(link->connected());
        EXPECT_FALSE(link->awaitingDevice());
        EXPECT_EQ(view.lastTitle(), titleConnected);
        EXPECT_TRUE(view.waitFor("reconnected:" + linkPath));
        ASSERT_TRUE(linked.waitForReceived(1, 3s)) << "the new session feeds the device";
        EXPECT_EQ(count(log(), "Reconnected to " + linkPath), 1);
        link.reset();
    }
    ::rmdir(dir);
}

// Replugged under a new name with the same serial number: found by the serial number.
TEST_F(SessionFixture, LostLinkFollowsTheSerialNumberToANewName) {
    std::mutex m;
    std::vector<PortInfo> ports = {{"/dev/ttyS0", false, "0000", "0000"},
                                   {dev.path(), true, "0483", "A26A", dev.serial()}};
    opt.enumerate = [&] {
        std::lock_guard lock(m);
        return Enumeration{true, {}, ports};
    };
    start();
    ASSERT_TRUE(link->connectAttempt());
    const std::string oldPath = dev.path();
    dev.hangUp();
    {
        std::lock_guard lock(m);
        ports.pop_back();
    }
    ASSERT_TRUE(view.waitFor("linkLost"));
    EXPECT_FALSE(link->reconnectIfBack());
    test::PtyPair held; // takes the old name, so the device comes back under another
    ASSERT_TRUE(dev.replug());
    {
        std::lock_guard lock(m);
        ports.push_back({dev.path(), true, "0483", "A26A", "ANOTHER-KELP6"});
    }
    EXPECT_FALSE(link->reconnectIfBack()) << "another device is not the one that was lost";
    {
        std::lock_guard lock(m);
        ports.back().serial = dev.serial();
    }
    ASSERT_TRUE(link->reconnectIfBack());
    EXPECT_NE(dev.path(), oldPath);
    EXPECT_EQ(link->portName(), dev.path());
    EXPECT_TRUE(view.waitFor("savePort:" + dev.path()));
}

TEST_F(SessionFixture, NoWaitAfterAUserDisconnectOrWithAutomaticReconnectOff) {
    start();
    ASSERT_TRUE(link->connectAttempt());
    link->toggle();
    ASSERT_TRUE(eventually([&] { return LinkProbe::sessionsAlive(*link) == 0; }));
    EXPECT_FALSE(link->awaitingDevice());
    EXPECT_EQ(count(view.whats(), "linkLost"), 0);

    link->setAutoReconnect(false);
    ASSERT_TRUE(link->connectAttempt());
    dev.hangUp();
    ASSERT_TRUE(view.waitFor("linkLost"));
    EXPECT_FALSE(link->awaitingDevice());
    link->setAutoReconnect(true);
    link->awaitDevice(); // as after a failed start-up attempt
    EXPECT_TRUE(link->awaitingDevice());
    link->setAutoReconnect(false);
    EXPECT_FALSE(link->awaitingDevice()) << "turning it off ends the wait";
}
