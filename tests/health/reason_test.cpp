// The reset reason across runs of the service: "unknown" while running, the trip's reason,
// "stopped" after a clean stop, moved to last-reset.json at the next start; the device's latest
// event beside it.
#include "health/reason.h"
#include "health_support.h"

#include <gtest/gtest.h>

using namespace kelp6::health;
using namespace kelp6::test;

TEST(HealthReason, EachStartKeepsThePreviousRunsReason) {
    TempDir dir;
    FakeProc proc(dir);
    ReasonStore store(dir.path, proc.root);
    EXPECT_FALSE(readLastReset(dir.path).reason) << "nothing before the first restart";

    EXPECT_EQ(store.startRun(), "");
    EXPECT_EQ(slurp(dir.file("reset-reason.json")),
              "{\"reason\":\"unknown\",\"boot_id\":\"6a1b2c3d-0000-4000-8000-00000000beef\"}\n");
    EXPECT_FALSE(readLastReset(dir.path).reason);

    TripReason t;
    t.check = "app-heartbeat";
    t.type = "file";
    t.valueText = "modified 95 s ago";
    t.value = 95.25;
    t.threshold = 30;
    t.thresholdText = "at most 30s old";
    t.failures = 3;
    t.time = std::chrono::system_clock::from_time_t(1'800'000'000);
    EXPECT_EQ(store.recordTrip(t), "");
    EXPECT_EQ(slurp(dir.file("reset-reason.json")),
              "{\"reason\":\"check failed\",\"check\":\"app-heartbeat\",\"type\":\"file\","
              "\"value\":95.25,\"threshold\":30.0,\"found\":\"modified 95 s ago\","
              "\"wanted\":\"at most 30s old\","
              "\"failures\":3,\"time\":1800000000,"
              "\"boot_id\":\"6a1b2c3d-0000-4000-8000-00000000beef\"}\n");

    EXPECT_EQ(store.startRun(), ""); // the machine was reset, the service starts again
    LastReset last = readLastReset(dir.path);
    ASSERT_TRUE(last.reason);
    EXPECT_EQ(last.reason->reason, "check failed");
    EXPECT_EQ(last.reason->check, "app-heartbeat");
    EXPECT_EQ(last.reason->value, 95.25);
    EXPECT_EQ(last.reason->threshold, 30.0);
    EXPECT_EQ(last.reason->valueText, "modified 95 s ago");
    EXPECT_EQ(last.reason->thresholdText, "at most 30s old");
    EXPECT_EQ(last.reason->time, 1'800'000'000);
    EXPECT_EQ(last.reason->bootId, "6a1b2c3d-0000-4000-8000-00000000beef");

    EXPECT_EQ(store.startRun(), ""); // killed, or a power loss: nothing was written meanwhile
    EXPECT_EQ(readLastReset(dir.path).reason->reason, "unknown");
    EXPECT_EQ(store.recordStop(), "");
    EXPECT_EQ(store.startRun(), "");
    EXPECT_EQ(readLastReset(dir.path).reason->reason, "stopped");
    // A start that ended between moving the reason aside and writing the new one.
    std::filesystem::remove(dir.path + "/reset-reason.json");
    EXPECT_EQ(store.startRun(), "");
    EXPECT_EQ(readLastReset(dir.path).reason->reason, "unknown");

    EXPECT_FALSE(readLastReset(dir.path).deviceEvent);
    EXPECT_EQ(store.recordDeviceEvent({"Reset", 1'800'000'031}), "");
    last = readLastReset(dir.path);
    ASSERT_TRUE(last.deviceEvent);
    EXPECT_EQ(last.deviceEvent->kind, "Reset");
    EXPECT_EQ(last.deviceEvent->time, 1'800'000'031);
    EXPECT_EQ(last.error, "");

    // No temporary files are left behind.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
        files += e.is_regular_file();
    EXPECT_EQ(files, 3u);
}

TEST(HealthReason, BrokenFilesAndFoldersAreReportedNotTrusted) {
    TempDir dir;
    dir.write("last-reset.json", "{\"reason\":");
    const LastReset broken = readLastReset(dir.path);
    EXPECT_FALSE(broken.reason);
    EXPECT_EQ(broken.error, dir.file("last-reset.json") + ": not a JSON object");
    dir.write("last-reset.json", "{\"reason\":7,\"time\":\"soon\"}");
    const LastReset odd = readLastReset(dir.path);
    ASSERT_TRUE(odd.reason);
    EXPECT_EQ(odd.reason->reason, "");
    EXPECT_FALSE(odd.reason->time);

    ReasonStore nowhere(dir.file("missing/folder"));
    EXPECT_NE(nowhere.startRun(), "");
    EXPECT_NE(nowhere.recordStop().find("No such file or directory"), std::string::npos);
}
