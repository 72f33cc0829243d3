// Health-gated feeding as an admin sees it: kelp6ctl run with a health configuration against the
// simulated device, an application's heartbeat file that stops being touched, the reset reason
// in the state folder across a trip, SIGKILL, a restart and SIGTERM, the metrics file, and a
// reload of a bad configuration.
#include "core/serial_port.h"
#include "sim.h"
#include "support/eventually.h"
#include "support/process.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

using namespace kelp6;
using namespace kelp6::test;
using namespace std::chrono_literals;

namespace {

// A heartbeat file that must not be older than 400 ms, checked every 100 ms, tripping at the
// second failure; no grace, so the test need not wait 300 s.
std::string heartbeatConfig(const std::string& beat) {
    return "[defaults]\ninterval = \"100ms\"\ntimeout = \"1s\"\nfail_after = 2\n"
           "startup_grace = \"0s\"\n\n[[check]]\nname = \"app-heartbeat\"\ntype = \"file\"\n"
           "path = \"" +
           beat + "\"\nmax_age = \"400ms\"\n";
}

struct Feeder : Process {
    Feeder(const TempDir& dir, const std::string& port, std::vector<std::string> more = {})
        : Process(KELP6CTL_PROGRAM, args(dir, port, std::move(more)), dir.path) {}
    static std::vector<std::string> args(const TempDir& dir, const std::string& port,
                                         std::vector<std::string> more) {
        std::vector<std::string> a = {"run",
                                      "--port",
                                      port,
                                      "--config",
                                      dir.file("health.toml"),
                                      "--state-dir",
                                      dir.file("state"),
                                      "--metrics-file",
                                      dir.file("kelp6.prom"),
                                      "--keep-alive-ms",
                                      "50"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
};

std::string reason(const TempDir& dir, const char* file = "reset-reason.json") {
    const std::string text = slurp(dir.file(std::string("state/") + file));
    const auto j = nlohmann::json::parse(text, nullptr, false);
    return j.is_object() && j.contains("reason") ? j["reason"].get<std::string>()
                                                 : "(" + text + ")";
}

// Whether the metrics `text` has a sample of `name` with `value` and each of `labels`
// (name="value" pairs, among the feeder's own port and serial labels).
bool hasSample(const std::string& text, const std::string& name,
               std::initializer_list<std::string> labels, const std::string& value) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const std::string end = "} " + value;
        if (line.rfind(name + "{", 0) != 0 || line.size() < end.size() ||
            line.compare(line.size() - end.size(), end.size(), end) != 0)
            continue;
        if (std::all_of(labels.begin(), labels.end(),
                        [&](const std::string& l) { return line.find(l) != std::string::npos; }))
            return true;
    }
    return false;
}

std::size_t keepAlives(const sim::SimDevice& dev) {
    std::size_t n = 0;
    for (const auto& r : dev.received())
        n += r.payload == Bytes{'U'};
    return n;
}

} // namespace

TEST(FeederHealth, AWedgedApplicationStopsTheFeedingAndTheReasonOutlivesTheReset) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("state"));
    const std::string beat = dir.write("heartbeat", "");
    dir.write("health.toml", heartbeatConfig(beat));
    sim::SimDevice dev;
    dev.setLog({{1'600'000'000, 0}, {1'700'000'000, 1}});

    auto feeder = std::make_unique<Feeder>(dir, dev.path());
    std::atomic<bool> beating{true};
    std::jthread app([&] { // the application touches its heartbeat while it works
        while (beating) {
            std::filesystem::last_write_time(beat, std::filesystem::file_time_type::clock::now());
            std::this_thread::sleep_for(50ms);
        }
    });
    ASSERT_TRUE(eventually([&] { return keepAlives(dev) >= 5; }));
    EXPECT_EQ(reason(dir), "unknown") << "while it runs";
    const auto metrics = [&] { return slurp(dir.file("kelp6.prom")); };
    ASSERT_TRUE(eventually([&] {
        return hasSample(metrics(), "kelp6_device_last_event_timestamp_seconds", {"kind=\"Power\""},
                         "1700000000");
    })) << metrics();
    EXPECT_TRUE(hasSample(metrics(), "kelp6_feeding", {}, "1")) << metrics();

    beating = false; // wedged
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

    // The KELP-6 resets the machine: nothing stops cleanly. The next start reports why.
    feeder->signal(SIGKILL);
    feeder->wait();
    std::filesystem::last_write_time(beat, std::filesystem::file_time_type::clock::now());
    feeder = std::make_unique<Feeder>(dir, dev.path());
    ASSERT_TRUE(eventually([&] { return reason(dir, "last-reset.json") == "check failed"; }));
    EXPECT_TRUE(eventually([&] { return reason(dir) == "unknown"; }));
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

TEST(FeederHealth, ARestartAfterATripReportsTheTrip) {
    TempDir dir;
    const std::string beat = dir.write("heartbeat", ""); // never touched: failing from the start
    dir.write("health.toml", heartbeatConfig(beat));
    sim::SimDevice dev;
    std::filesystem::last_write_time(beat, std::filesystem::file_time_type::clock::now() - 1h);

    // The admin cancels the pending reset with a restart: the stop keeps the trip's reason.
    auto feeder = std::make_unique<Feeder>(dir, dev.path());
    ASSERT_TRUE(eventually([&] { return reason(dir) == "check failed"; }, 5s))
        << feeder->stderrText();
    feeder->signal(SIGTERM);
    EXPECT_EQ(feeder->wait(), 0);
    EXPECT_EQ(reason(dir), "check failed");
    EXPECT_NE(feeder->stderrText().find("the reset reason stays"), std::string::npos)
        << feeder->stderrText();

    std::filesystem::last_write_time(beat, std::filesystem::file_time_type::clock::now() + 1h);
    feeder = std::make_unique<Feeder>(dir, dev.path());
    ASSERT_TRUE(eventually([&] { return reason(dir, "last-reset.json") == "check failed"; }));
    const Result said =
        runToEnd(KELP6CTL_PROGRAM, {"last-reset", "--state-dir", dir.file("state")});
    EXPECT_NE(said.out.find("app-heartbeat"), std::string::npos) << said.out;
    EXPECT_NE(said.out.find("in this boot"), std::string::npos) << said.out;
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

    // A bad file at the start refuses to start, with its line and column.
    const Result bad = runToEnd(KELP6CTL_PROGRAM,
                                {"run", "--port", dev.path(), "--config", dir.file("health.toml")});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("health.toml:2:12: "), std::string::npos) << bad.err;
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
    std::this_thread::sleep_for(600ms); // four intervals without a device
    holder.port->close();
    ASSERT_TRUE(eventually([&] { return keepAlives(dev) >= 3; })) << feeder.stderrText();
    const auto metrics = [&] { return slurp(dir.file("kelp6.prom")); };
    ASSERT_TRUE(eventually([&] {
        return hasSample(metrics(), "kelp6_health_check_ok", {"check=\"kelp6-temp\""}, "1");
    })) << metrics();
    EXPECT_EQ(feeder.stderrText().find("Stopping the feeding"), std::string::npos);
    EXPECT_EQ(reason(dir), "unknown");
    feeder.signal(SIGTERM);
    EXPECT_EQ(feeder.wait(), 0);
}
