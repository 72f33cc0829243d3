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
    const int rc =
        std::system(("promtool check metrics < " + in + " > " + dir.file("out") + " 2>&1").c_str());
    return rc == 0 ? "" : "status " + std::to_string(rc) + ": " + slurp(dir.file("out"));
}

} // namespace

TEST(HealthMetrics, EveryFigureInTheTextFormat) {
    HealthMetricsInput in;
    CheckStatus disk;
    disk.name = "root-disk";
    disk.last = Reading{Verdict::healthy, 0.4, "40 % of blocks used"};
    disk.lastDurationSeconds = 0.000125;
    disk.lastSuccess = std::chrono::system_clock::from_time_t(1'800'000'000);
    CheckStatus beat;
    beat.name = "app\"heartbeat";
    beat.type = CheckType::file;
    beat.last = Reading{Verdict::failed, std::nullopt, "missing"};
    beat.consecutiveFailures = 2;
    beat.failuresTotal = 5;
    CheckStatus fresh; // no run yet: only its counters
    fresh.name = "fresh";
    in.snapshot.feeding = false;
    in.snapshot.dryRun = true;
    in.snapshot.checks = {disk, beat, fresh};
    in.lastReset = StoredReason{"check failed", "app-heartbeat", "file", "", "", "B1", {}, {}, {}};
    in.bootId = "B2";
    in.deviceEvent = DeviceEvent{"Reset", 1'800'000'031};
    const std::string text = formatHealthMetrics(in);
    for (const char* line : {
             "kelp6_feeding 0\n",
             "kelp6_dry_run 1\n",
             "kelp6_health_check_ok{check=\"root-disk\"} 1\n",
             "kelp6_health_check_ok{check=\"app\\\"heartbeat\"} 0\n",
             "kelp6_health_check_consecutive_failures{check=\"app\\\"heartbeat\"} 2\n",
             "kelp6_health_check_consecutive_failures{check=\"fresh\"} 0\n",
             "kelp6_health_check_failures_total{check=\"app\\\"heartbeat\"} 5\n",
             "kelp6_health_check_duration_seconds{check=\"root-disk\"} 0.000125\n",
             "kelp6_health_check_last_success_timestamp_seconds{check=\"root-disk\"} 1800000000\n",
             "kelp6_last_reset_info{reason=\"check "
             "failed\",check=\"app-heartbeat\",boot_id=\"B1\"} 1\n",
             "kelp6_boot_info{boot_id=\"B2\"} 1\n",
             "kelp6_device_last_event_timestamp_seconds{kind=\"Reset\"} 1800000031\n",
             "# TYPE kelp6_health_check_failures_total counter\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("kelp6_health_check_ok{check=\"fresh\"}"), std::string::npos);
    EXPECT_EQ(promtoolCheck(text), "") << text;

    const std::string bare = formatHealthMetrics({});
    EXPECT_EQ(bare.find("kelp6_health_check"), std::string::npos) << "no checks: no check figures";
    EXPECT_NE(bare.find("kelp6_feeding 1\n"), std::string::npos);
    EXPECT_EQ(promtoolCheck(bare), "") << bare;
}
