// Health-gated feeding as an admin sees it: kelp6ctl run with a health configuration against the
// simulated device, an application's heartbeat file that stops being touched, the reset reason
// in the state folder across a trip, SIGKILL, a restart and SIGTERM, the metrics file, and a
// reload of a bad configuration.
#include "core/serial_port.h"
#include "support/feeder_support.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

using namespace kelp6;
using namespace kelp6::test;
using namespace std::chrono_literals;

TEST(FeederHealth, AWedgedApplicationStopsTheFeedingAndTheReasonOutlivesTheReset) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("state"));
    const std::string beat = dir.write("heartbeat", "");
    dir.write("health.toml", heartbeatConfig(beat));
    sim::SimDevice dev;
    dev.setLog({{1'600'000'000, 0}, {1'700'000'000, 1}});

    auto feeder = std::make_unique<Feeder>(dir, dev.path());
    auto app = std::make_unique<Heartbeat>(beat); // the application works
    ASSERT_TRUE(eventually([&] { return keepAlives(dev) >= 5; }));
    EXPECT_EQ(reason(dir), "unknown") << "while it runs";
    const auto metrics = [&] { return slurp(dir.file("kelp6.prom")); };
    ASSERT_TRUE(eventually([&] {
        return hasSample(metrics(), "kelp6_device_last_event_timestamp_seconds", {"kind=\"Power\""},
                         "1700000000");
    })) << metrics();
    EXPECT_TRUE(hasSample(metrics(), "kelp6_feeding", {}, "1")) << metrics();

    app->stop(); // wedged
    ASSERT_TRUE(eventually([&] { return reason(dir) == "check failed"; }, 5s))
        << feeder->stderrText();
    const std::size_t fedBefore = keepAlives(dev);
    std::this_thread::sleep_for(400ms);
    EXPECT_LE(keepAlives(dev), fedBefore + 1) << "keep-alives stop (one may be on its way)";
    const auto stored = nlohmann::json::parse(slurp(dir.file("state/reset-reason.json")));
    EXPECT_EQ(stored["check"], "app-heartbeat");
    EXPECT_EQ(stored["type"], "file");
    EXPECT_TRUE(stored.contains("boot_id"));
    EXPECT_NE(feeder->stderrText().find("Stopping the feeding: health check app-heartbeat"),
              std::string::npos);
    EXPECT_TRUE(eventually([&] { return hasSample(metrics(), "kelp6_feeding", {}, "0"); }));

    // The KELP-6 resets the machine: nothing stops cleanly, and the machine boots anew. The
    // next start reports why, and feeds: the application works again.
    feeder->signal(SIGKILL);
    feeder->wait();
    boot(dir, "second-boot");
    app = std::make_unique<Heartbeat>(beat);
    feeder = std::make_unique<Feeder>(dir, dev.path());
    ASSERT_TRUE(eventually([&] { return reason(dir, "last-reset.json") == "check failed"; }));
    EXPECT_TRUE(eventually([&] { return reason(dir) == "unknown"; }));
    const std::size_t fedAfterBoot = keepAlives(dev);
    EXPECT_TRUE(eventually([&] { return keepAlives(dev) >= fedAfterBoot + 3; }));
    const Result said =
        runToEnd(KELP6CTL_PROGRAM, {"last-reset", "--state-dir", dir.file("state"), "--json"});
    EXPECT_EQ(said.status, 0) << said.err;
    EXPECT_NE(said.out.find("app-heartbeat"), std::string::npos) << said.out;
    ASSERT_TRUE(eventually([&] {
        return hasSample(metrics(), "kelp6_last_reset_info",
                         {"reason=\"check failed\"", "check=\"app-heartbeat\"", "boot_id="}, "1");
    })) << metrics();

    // A feeder killed without a trip (a hang of its own, a power loss) leaves "unknown"; a
    // clean stop leaves "stopped".
    feeder->signal(SIGKILL);
    feeder->wait();
    feeder = std::make_unique<Feeder>(dir, dev.path(), std::vector<std::string>{"--dry-run"});
    ASSERT_TRUE(eventually([&] { return reason(dir, "last-reset.json") == "unknown"; }));
    feeder->signal(SIGTERM);
    EXPECT_EQ(feeder->wait(), 0);
    EXPECT_EQ(reason(dir), "stopped");
}

TEST(FeederHealth, ACleanRestartAfterATripCancelsItAndReportsIt) {
    TempDir dir;
    const std::string beat = dir.write("heartbeat", ""); // never touched: failing from the start
    dir.write("health.toml", heartbeatConfig(beat));
    sim::SimDevice dev;
    std::filesystem::last_write_time(beat, std::filesystem::file_time_type::clock::now() - 1h);

    // The admin cancels the pending reset with a restart: the stop keeps the trip's reason,
    // marked cancelled.
    auto feeder = std::make_unique<Feeder>(dir, dev.path());
    ASSERT_TRUE(eventually([&] { return reason(dir) == "check failed"; }, 5s))
        << feeder->stderrText();
    feeder->signal(SIGTERM);
    EXPECT_EQ(feeder->wait(), 0);
    EXPECT_EQ(reason(dir), "check failed");
    EXPECT_NE(slurp(dir.file("state/reset-reason.json")).find("\"cancelled\":\"stop\""),
              std::string::npos);
    EXPECT_NE(feeder->stderrText().find("is cancelled; the reset reason keeps it"),
              std::string::npos)
        << feeder->stderrText();

    Heartbeat app(beat); // mended
    feeder = std::make_unique<Feeder>(dir, dev.path());
    ASSERT_TRUE(eventually([&] { return reason(dir, "last-reset.json") == "check failed"; }));
    const std::size_t fed = keepAlives(dev);
    EXPECT_TRUE(eventually([&] { return keepAlives(dev) >= fed + 3; })) << "the trip is over";
    const Result said =
        runToEnd(KELP6CTL_PROGRAM, {"last-reset", "--state-dir", dir.file("state")});
    EXPECT_NE(said.out.find("app-heartbeat"), std::string::npos) << said.out;
    EXPECT_NE(said.out.find("cancelled by a clean stop of the feeder"), std::string::npos)
        << said.out;
    feeder->signal(SIGTERM);
    EXPECT_EQ(feeder->wait(), 0);
    EXPECT_EQ(reason(dir), "stopped") << "no trip in this run";
}

TEST(FeederHealth, AConfigurationThatIsNotThereFeedsWithoutChecks) {
    TempDir dir; // no health.toml in it
    sim::SimDevice dev;
    Feeder feeder(dir, dev.path());
    EXPECT_TRUE(eventually([&] { return keepAlives(dev) >= 3; })) << feeder.stderrText();
    feeder.signal(SIGTERM);
    EXPECT_EQ(feeder.wait(), 0);
    EXPECT_NE(feeder.stderrText().find("No health configuration at " + dir.file("health.toml") +
                                       ": feeding without health checks"),
              std::string::npos)
        << feeder.stderrText();
}

TEST(FeederHealth, ADryRunOnlyLogsAndABadReloadKeepsTheConfigurationInForce) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("state"));
    const std::string beat = dir.write("heartbeat", ""); // never touched: failing from the start
    dir.write("health.toml", heartbeatConfig(beat));
    sim::SimDevice dev;
    Feeder feeder(dir, dev.path(), {"--dry-run"});
    ASSERT_TRUE(eventually([&] {
        return feeder.stderrText().find("the feeding would stop now, but this is a dry run") !=
               std::string::npos;
    })) << feeder.stderrText();
    const std::size_t fed = keepAlives(dev);
    ASSERT_TRUE(eventually([&] { return keepAlives(dev) >= fed + 3; })) << "it still feeds";
    EXPECT_EQ(reason(dir), "unknown");

    dir.write("health.toml", "[defaults]\ninterval = 10\n");
    feeder.signal(SIGHUP);
    ASSERT_TRUE(eventually([&] {
        return feeder.stderrText().find("health.toml:2:12: ") != std::string::npos;
    })) << feeder.stderrText();
    EXPECT_NE(feeder.stderrText().find("the one in force is kept"), std::string::npos);
    const std::size_t fedAfter = keepAlives(dev);
    ASSERT_TRUE(eventually([&] { return keepAlives(dev) >= fedAfter + 3; }));
    feeder.signal(SIGTERM);
    EXPECT_EQ(feeder.wait(), 0);
}

// The KELP-6's own temperature cannot be asked while the port is held by another program (or the
// device is away): the check has nothing to measure, which is no failure, and no trip latches
// to withhold the keep-alives once the device is back.
TEST(FeederHealth, ADeviceTemperatureCheckWaitsForItsDevice) {
    TempDir dir;
    dir.write("health.toml", "[defaults]\ninterval = \"150ms\"\ntimeout = \"3s\"\nfail_after = 2\n"
                             "startup_grace = \"0s\"\n\n[[check]]\nname = \"kelp6-temp\"\n"
                             "type = \"temperature\"\nsource = \"device\"\nmax = 80\n");
    sim::SimDevice dev;
    ConnectResult holder = connect(dev.path()); // the window, say
    ASSERT_TRUE(holder.port);
    Feeder feeder(dir, dev.path());
    ASSERT_TRUE(eventually([&] {
        return feeder.stderrText().find("has nothing to measure") != std::string::npos;
    })) << feeder.stderrText();
    const auto metrics = [&] { return slurp(dir.file("kelp6.prom")); };
    // Four runs without a device, twice what a trip takes were they failures: each run leaves
    // its own duration in the figures.
    std::set<std::string> runs;
    ASSERT_TRUE(eventually(
        [&] {
            std::istringstream in(metrics());
            for (std::string line; std::getline(in, line);)
                if (line.rfind("kelp6_health_check_duration_seconds{", 0) == 0 &&
                    line.find("check=\"kelp6-temp\"") != std::string::npos)
                    runs.insert(line.substr(line.rfind(' ') + 1));
            return runs.size() >= 4;
        },
        30s))
        << runs.size() << " runs seen\n"
        << feeder.stderrText();
    holder.port->close();
    ASSERT_TRUE(eventually([&] { return keepAlives(dev) >= 3; })) << feeder.stderrText();
    ASSERT_TRUE(eventually([&] {
        return hasSample(metrics(), "kelp6_health_check_ok", {"check=\"kelp6-temp\""}, "1");
    })) << metrics();
    EXPECT_EQ(feeder.stderrText().find("Stopping the feeding"), std::string::npos);
    EXPECT_EQ(reason(dir), "unknown");
    feeder.signal(SIGTERM);
    EXPECT_EQ(feeder.wait(), 0);
}
