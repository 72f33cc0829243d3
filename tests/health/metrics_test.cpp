// The health metrics as node_exporter's textfile collector reads them, checked by promtool.
#include "health/metrics.h"
#include "health_support.h"

#include <gtest/gtest.h>

using namespace kelp6::health;
using namespace kelp6::test;

namespace {

// promtool's verdict on `text`: empty when it is clean, else what it said.
std::string promtoolCheck(const std::string& text) {
    TempDir dir;
    const std::string in = dir.write("in.prom", text);
    // Both output streams of promtool land in one file, so a complaint reaches the caller
    // whichever stream it was printed on.
    const int rc =
        std::system(("promtool check metrics < " + in + " > " + dir.file("out") + " 2>&1").c_str());
    // The number is the raw wait status that std::system returns, not the exit code: an exit
    // status of 1 reads as 256 on Linux. A promtool that is not installed makes the shell exit
    // with 127, so the result is not empty and the test fails instead of passing unchecked.
    return rc == 0 ? "" : "status " + std::to_string(rc) + ": " + slurp(dir.file("out"));
}

} // namespace

TEST(HealthMetrics, EveryFigureInTheTextFormat) {
    HealthMetricsInput in;
    CheckStatus disk;
    disk.name = "root-disk";
    // The severity is left at its default here, and the lines expected for this check below say
    // "critical".
    disk.last = Reading{Verdict::healthy, 0.4, "40 % of blocks used"};
    disk.lastDurationSeconds = 0.000125;
    disk.lastSuccess = std::chrono::system_clock::from_time_t(1'800'000'000);
    CheckStatus beat;
    // The quote inside the name has to come out as \" in the label value, or it would end the
    // label early.
    beat.name = "app\"heartbeat";
    beat.type = CheckType::file;
    beat.severity = Severity::warning;
    beat.last = Reading{Verdict::failed, std::nullopt, "missing"};
    beat.consecutiveFailures = 2;
    beat.failuresTotal = 5;
    CheckStatus fresh; // no run yet: only its counters
    fresh.name = "fresh";
    in.snapshot.feeding = false;
    in.snapshot.dryRun = true;
    in.snapshot.checks = {disk, beat, fresh};
    StoredReason reason;
    reason.reason = "check failed";
    reason.check = "app-heartbeat";
    reason.type = "file";
    // This boot id differs from in.bootId, so swapping the two would show: B1 belongs in
    // kelp6_last_reset_info and B2 in kelp6_boot_info.
    reason.bootId = "B1";
    in.lastReset = reason;
    in.bootId = "B2";
    in.deviceEvent = DeviceEvent{"Reset", 1'800'000'031};
    in.port = "/dev/ttyACM1";
    in.serial = "KELP6-0001";
    in.configOk = false;
    const std::string text = formatHealthMetrics(in);
    const std::string f = "port=\"/dev/ttyACM1\",serial=\"KELP6-0001\"";
    // Each expected line runs to its newline, so the whole value is compared: "} 1" alone would
    // also be found in "} 10". The order of the lines in the text is not checked.
    for (const std::string& line : {
             "kelp6_feeding{" + f + "} 0\n",
             "kelp6_dry_run{" + f + "} 1\n",
             "kelp6_health_config_ok{" + f + "} 0\n",
             "kelp6_health_check_ok{" + f + ",check=\"root-disk\",severity=\"critical\"} 1\n",
             "kelp6_health_check_ok{" + f + ",check=\"app\\\"heartbeat\",severity=\"warning\"} 0\n",
             "kelp6_health_check_consecutive_failures{" + f +
                 ",check=\"app\\\"heartbeat\",severity=\"warning\"} 2\n",
             "kelp6_health_check_consecutive_failures{" + f +
                 ",check=\"fresh\",severity=\"critical\"} 0\n",
             "kelp6_health_check_failures_total{" + f +
                 ",check=\"app\\\"heartbeat\",severity=\"warning\"} 5\n",
             "kelp6_health_check_duration_seconds{" + f +
                 ",check=\"root-disk\",severity=\"critical\"} 0.000125\n",
             "kelp6_health_check_last_success_timestamp_seconds{" + f +
                 ",check=\"root-disk\",severity=\"critical\"} 1800000000\n",
             "kelp6_last_reset_info{" + f +
                 ",reason=\"check failed\",check=\"app-heartbeat\",boot_id=\"B1\"} 1\n",
             "kelp6_boot_info{" + f + ",boot_id=\"B2\"} 1\n",
             "kelp6_device_last_event_timestamp_seconds{" + f + ",kind=\"Reset\"} 1800000031\n",
             std::string("# TYPE kelp6_health_check_failures_total counter\n"),
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The search stops after the check's name, so a line with whatever severity or value would be
    // found.
    EXPECT_EQ(text.find("kelp6_health_check_ok{" + f + ",check=\"fresh\""), std::string::npos)
        << "no run yet: no verdict";
    // The searches above see single lines; promtool parses the whole text, so a malformed line
    // that none of them names fails here.
    EXPECT_EQ(promtoolCheck(text), "") << text;

    // Nothing known yet (no configuration, no device): the figures that are always there, with
    // the feeder's labels empty rather than missing, and a configuration that is fine.
    const std::string bare = formatHealthMetrics({});
    // This prefix does not match kelp6_health_config_ok, which must be present even without
    // checks.
    EXPECT_EQ(bare.find("kelp6_health_check"), std::string::npos) << "no checks: no check figures";
    for (const char* line :
         {"kelp6_feeding{port=\"\",serial=\"\"} 1\n", "kelp6_dry_run{port=\"\",serial=\"\"} 0\n",
          "kelp6_health_config_ok{port=\"\",serial=\"\"} 1\n"})
        EXPECT_NE(bare.find(line), std::string::npos) << line << "\n" << bare;
    EXPECT_EQ(promtoolCheck(bare), "") << bare;
}
