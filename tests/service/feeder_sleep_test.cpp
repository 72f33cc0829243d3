// Planned stops and sleep, as the machine the feeder guards goes through them: a clean stop
// disarms the device and a kill does not; the first keep-alive goes out at connect; logind's
// sleep and shutdown (a stand-in on the test's own bus) disarm before and re-arm at once after;
// a trip stays a reset; `kelp6ctl status` tells the guard's state in its exit status.
#include "cli/choose.h"
#include "sim.h"
#include "support/eventually.h"
#include "support/feeder_support.h"
#include "support/frames_seen.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/stand_in_logind.h"
#include "support/temp_dir.h"

#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace kelp6;
using namespace std::chrono_literals;
using test::count;
using test::isKeepAlive;
using test::isStop;
using test::isTimeSync;
using test::TempDir;

namespace {

nlohmann::json stateFile(const TempDir& dir) {
    return nlohmann::json::parse(test::slurp(dir.file("state/reset-reason.json")), nullptr, false);
}

struct SleepFixture : testing::Test {
    void SetUp() override {
        if (!bus.ok()) {
            if (std::getenv("CI")) FAIL() << "dbus-daemon could not start";
            GTEST_SKIP() << "dbus-daemon could not start";
        }
        ASSERT_TRUE(logind->ok());
    }
    // The feeder with long periods, so that what goes out at once is told from a tick.
    void start(std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"run",
                                         "--port",
                                         dev.name(),
                                         "--state-dir",
                                         dir.file("state"),
                                         "--keep-alive-ms",
                                         std::to_string(keepAliveMs),
                                         "--time-sync-ms",
                                         "60000"};
        args.insert(args.end(), more.begin(), more.end());
        feeder = std::make_unique<test::Process>(KELP6CTL_PROGRAM, args, dir.path);
    }
    // `kelp6ctl status` beside the feeder exits with `want`, soon; the last status otherwise.
    int statusBecomes(int want) {
        int status = -1;
        eventually(
            [&] {
                test::Process p(KELP6CTL_PROGRAM, {"status"}, dir.path);
                status = p.wait();
                return status == want;
            },
            8s, 50ms);
        return status;
    }
    // The feeder, with a minute's periods, fed once, then the machine asleep and the device's
    // line gone (the wake's USB reset): what the device gets after it comes from a session's
    // start or the re-arm.
    void asleepWithTheDeviceGone() {
        keepAliveMs = 60'000;
        start();
        ASSERT_TRUE(logind->waitHeld("sleep", 1, 8s)) << said();
        ASSERT_TRUE(eventually([&] { return count(dev, isKeepAlive) == 1; }));
        logind->prepareForSleep(true);
        ASSERT_TRUE(logind->waitHeld("sleep", 0, 5s));
        dev.hangUp();
        ASSERT_TRUE(saidEventually("Lost the link")) << said();
    }
    std::string said() const { return feeder->stdoutText() + feeder->stderrText(); }
    bool saidEventually(const std::string& text) {
        return eventually([&] { return said().find(text) != std::string::npos; }, 8s);
    }

    int keepAliveMs = 300;
    TempDir dir;
    test::PrivateBus bus;
    std::unique_ptr<test::StandInLogind> logind = std::make_unique<test::StandInLogind>();
    sim::SimDevice dev{dir.file("ttyKELP")};
    std::unique_ptr<test::Process> feeder;
};

} // namespace

TEST_F(SleepFixture, ACleanStopDisarmsAndAKillDoesNot) {
    struct Case {
        int sig;
        std::vector<std::string> options;
        bool answering;
        std::size_t stops;
        const char* line;   // what the journal gets; empty: nothing to look for
        const char* device; // in the reason file; empty: no clean stop happened
    } cases[] = {
        {SIGTERM,
         {},
         true,
         1,
         "Stopped the KELP-6's timer: this machine is no longer guarded",
         "disarmed"},
        {SIGINT, {}, true, 1, "Stopped the KELP-6's timer", "disarmed"},
        {SIGTERM, {"--keep-armed"}, true, 0, "Left the KELP-6 armed", "armed"},
        {SIGTERM, {}, false, 1, "did not confirm Stop timer within 2 s", "unconfirmed"},
        {SIGKILL, {}, true, 0, "", ""},
        {SIGABRT, {}, true, 0, "", ""}, // systemd's watchdog kill
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sig) + (c.options.empty() ? "" : " " + c.options[0]));
        dev.clearReceived();
        dev.setAnswering(c.answering);
        start(c.options);
        ASSERT_TRUE(eventually([&] { return count(dev, isKeepAlive) >= 1; }));
        feeder->signal(c.sig);
        EXPECT_NE(feeder->wait(6s), -1);
        EXPECT_EQ(count(dev, isStop), c.stops);
        if (*c.line) {
            EXPECT_NE(said().find(c.line), std::string::npos) << said();
        }
        if (*c.device) {
            const auto j = stateFile(dir);
            EXPECT_EQ(j.value("reason", ""), "stopped") << j;
            EXPECT_EQ(j.value("device", ""), c.device) << j;
        }
        // No keep-alive follows the Stop timer.
        const auto got = dev.received();
        for (std::size_t k = 0; k < got.size(); ++k) {
            if (!isStop(got[k])) continue;
            for (std::size_t after = k + 1; after < got.size(); ++after)
                EXPECT_FALSE(isKeepAlive(got[after]) || isTimeSync(got[after]));
        }
    }
}

TEST_F(SleepFixture, TheFirstKeepAliveGoesOutAtConnect) {
    keepAliveMs = 60'000; // a tick would come a minute later
    start();
    EXPECT_TRUE(eventually([&] { return count(dev, isKeepAlive) == 1; }, 5s));
    feeder->signal(SIGTERM);
    EXPECT_EQ(feeder->wait(), 0);
}

TEST_F(SleepFixture, SleepDisarmsBeforeTheLockGoesAndTheWakeReArmsAtOnce) {
    keepAliveMs = 60'000;
    start();
    ASSERT_TRUE(logind->waitHeld("sleep", 1, 8s)) << said();
    ASSERT_TRUE(logind->waitHeld("shutdown", 1, 8s));
    for (const auto& i : logind->inhibitors()) {
        EXPECT_EQ(i.mode, "delay");
        EXPECT_EQ(i.who, "kelp6ctl");
    }
    ASSERT_TRUE(eventually([&] { return count(dev, isKeepAlive) == 1; }));
    EXPECT_EQ(statusBecomes(service::ok), service::ok);

    const auto asked = std::chrono::steady_clock::now();
    logind->prepareForSleep(true);
    ASSERT_TRUE(logind->waitHeld("sleep", 0, 5s));
    const auto released = std::chrono::steady_clock::now();
    // The device had stopped its timer before the machine was let go to sleep.
    EXPECT_EQ(count(dev, isStop), 1u);
    EXPECT_LT(released - asked, 2500ms);
    EXPECT_TRUE(saidEventually("Going to sleep: stopped the KELP-6's timer"));
    EXPECT_EQ(statusBecomes(service::notGuarding), service::notGuarding);

    dev.clearReceived();
    logind->prepareForSleep(false);
    // At once, with long periods: a keep-alive and a time sync with the wake's time.
    ASSERT_TRUE(eventually(
        [&] { return count(dev, isKeepAlive) == 1 && count(dev, isTimeSync) == 1; }, 2s));
    const auto clock = dev.deviceClock();
    ASSERT_TRUE(clock);
    EXPECT_NEAR(static_cast<double>(*clock), static_cast<double>(std::time(nullptr)), 2.0);
    EXPECT_TRUE(logind->waitHeld("sleep", 1, 5s));
    EXPECT_TRUE(saidEventually("Awake: feeding the KELP-6 again"));
    feeder->signal(SIGTERM);
    EXPECT_EQ(feeder->wait(), 0);
}

// The wake resets the USB controller: the device's line may go before logind tells of the wake
// and come back only after it, when the re-arm found no device. The new session sets the
// device's clock at once all the same, as the re-arm would have.
TEST_F(SleepFixture, ADeviceBackAfterTheWakeGetsAKeepAliveAndTheTimeAtOnce) {
    ASSERT_NO_FATAL_FAILURE(asleepWithTheDeviceGone());
    logind->prepareForSleep(false);
    ASSERT_TRUE(saidEventually("Awake: feeding the KELP-6 again")) << said();
    dev.clearReceived();
    ASSERT_TRUE(dev.replug());
    // With a minute's periods, only the start of the session sends these: the keep-alive, then
    // the time, which is the reconnect's, before what the feeder asks at connect.
    ASSERT_TRUE(
        eventually([&] { return count(dev, isKeepAlive) == 1 && count(dev, isTimeSync) == 1; }, 5s))
        << said();
    const auto got = dev.received();
    ASSERT_GE(got.size(), 2u);
    EXPECT_TRUE(isKeepAlive(got[0]));
    ASSERT_TRUE(isTimeSync(got[1]));
    const auto sent = sim::timeSyncSeconds(got[1].payload);
    ASSERT_TRUE(sent);
    EXPECT_NEAR(static_cast<double>(*sent), static_cast<double>(std::time(nullptr)), 2.0);
    feeder->signal(SIGTERM);
    EXPECT_EQ(feeder->wait(), 0);
}

// The other order: the device is back while the machine still sleeps. The new session feeds
// nothing (its keep-alive and time wait for the re-arm); the wake's re-arm sends them.
TEST_F(SleepFixture, ADeviceBackBeforeTheWakeIsFedOnlyAtTheWake) {
    ASSERT_NO_FATAL_FAILURE(asleepWithTheDeviceGone());
    dev.clearReceived();
    ASSERT_TRUE(dev.replug());
    // The log read at connect goes out behind the session's own keep-alive and time, through
    // the same queue: once it arrived, they would have too.
    const auto isLogRead = [](const sim::Received& r) { return r.payload == Bytes{'L'}; };
    ASSERT_TRUE(eventually([&] { return count(dev, isLogRead) == 1; }, 5s)) << said();
    EXPECT_EQ(count(dev, isKeepAlive), 0u);
    EXPECT_EQ(count(dev, isTimeSync), 0u);
    logind->prepareForSleep(false);
    EXPECT_TRUE(
        eventually([&] { return count(dev, isKeepAlive) == 1 && count(dev, isTimeSync) == 1; }, 5s))
        << said();
    feeder->signal(SIGTERM);
    EXPECT_EQ(feeder->wait(), 0);
}

TEST_F(SleepFixture, NothingGoesOutWhileAsleep) {
    keepAliveMs = 50;
    start();
    ASSERT_TRUE(logind->waitHeld("sleep", 1, 8s));
    ASSERT_TRUE(eventually([&] { return count(dev, isKeepAlive) >= 3; }));
    logind->prepareForSleep(true);
    ASSERT_TRUE(logind->waitHeld("sleep", 0, 5s));
    dev.clearReceived();
    // Ten periods with nothing: no keep-alive, no time sync.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(dev.received().size(), 0u);
    logind->prepareForSleep(false);
    EXPECT_TRUE(eventually([&] { return count(dev, isKeepAlive) >= 3; }));
    feeder->signal(SIGTERM);
    EXPECT_EQ(feeder->wait(), 0);
}

TEST_F(SleepFixture, ADeviceThatDoesNotAnswerHoldsTheLockNoLongerThanTheBound) {
    start();
    ASSERT_TRUE(logind->waitHeld("sleep", 1, 8s));
    ASSERT_TRUE(eventually([&] { return count(dev, isKeepAlive) >= 1; }));
    dev.setAnswering(false);
    const auto asked = std::chrono::steady_clock::now();
    logind->prepareForSleep(true);
    ASSERT_TRUE(logind->waitHeld("sleep", 0, 5s));
    const auto held = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(held, 1900ms); // it waited for the answer
    EXPECT_LT(held, 4s);     // and no longer than the bound
    EXPECT_EQ(count(dev, isStop), 1u);
    EXPECT_TRUE(saidEventually("did not confirm Stop timer"));
    feeder->signal(SIGTERM);
    EXPECT_EQ(feeder->wait(), 0);
}

TEST_F(SleepFixture, ATrippedFeederDoesNotDisarmAndFeedsNothingAfterTheWake) {
    dir.write("health.toml", test::heartbeatConfig(dir.file("beat")));
    test::boot(dir, "this-boot");
    start({"--config", dir.file("health.toml"), "--proc-root", dir.file("proc")});
    ASSERT_TRUE(logind->waitHeld("sleep", 1, 8s));
    ASSERT_TRUE(saidEventually("Stopping the feeding")) << said(); // no heartbeat: it trips
    EXPECT_EQ(statusBecomes(cli::withholding), cli::withholding);
    dev.clearReceived();
    logind->prepareForSleep(true);
    ASSERT_TRUE(logind->waitHeld("sleep", 0, 5s));
    EXPECT_TRUE(saidEventually("Going to sleep with keep-alives withheld"));
    logind->prepareForSleep(false);
    EXPECT_TRUE(saidEventually("Awake: keep-alives stay withheld"));
    EXPECT_TRUE(logind->waitHeld("sleep", 1, 5s));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * keepAliveMs));
    EXPECT_EQ(count(dev, isStop), 0u);
    EXPECT_EQ(count(dev, isKeepAlive), 0u);
    EXPECT_EQ(count(dev, isTimeSync), 0u);
    feeder->signal(SIGKILL);
    feeder->wait();
}

TEST_F(SleepFixture, APlannedShutdownIsKeptAndItsStopDisarms) {
    start();
    ASSERT_TRUE(logind->waitHeld("shutdown", 1, 8s));
    ASSERT_TRUE(eventually([&] { return count(dev, isKeepAlive) >= 1; }));
    logind->prepareForShutdown(true);
    ASSERT_TRUE(logind->waitHeld("shutdown", 0, 5s));
    // Until the stop, a reset would be one during the shutdown.
    EXPECT_TRUE(eventually([&] { return stateFile(dir).value("reason", "") == "shutting down"; }));
    EXPECT_EQ(count(dev, isStop), 0u); // it still feeds: the services it guards stop first
    feeder->signal(SIGTERM);
    EXPECT_EQ(feeder->wait(), 0);
    EXPECT_EQ(count(dev, isStop), 1u);
    const auto j = stateFile(dir);
    EXPECT_EQ(j.value("reason", ""), "stopped") << j;
    EXPECT_TRUE(j.value("shutdown", false)) << j;
    EXPECT_EQ(j.value("device", ""), "disarmed") << j;

    // The next boot's last-reset names the planned reboot.
    test::boot(dir, "next-boot");
    dev.clearReceived();
    start({"--proc-root", dir.file("proc")});
    ASSERT_TRUE(eventually([&] { return count(dev, isKeepAlive) >= 2; }));
    feeder->signal(SIGTERM);
    feeder->wait();
    const test::Result last =
        test::runToEnd(KELP6CTL_PROGRAM, {"last-reset", "--state-dir", dir.file("state")});
    EXPECT_NE(last.out.find("a planned reboot or poweroff"), std::string::npos) << last.out;
}

TEST_F(SleepFixture, WithoutLogindSleepIsNotGuardedAndTheFeedingGoesOn) {
    logind.reset();
    keepAliveMs = 50;
    start();
    EXPECT_TRUE(saidEventually("Sleep is not guarded: logind is not running"));
    dev.clearReceived();
    EXPECT_TRUE(eventually([&] { return count(dev, isKeepAlive) >= 3; }));
    feeder->signal(SIGTERM);
    EXPECT_EQ(feeder->wait(), 0);
}
