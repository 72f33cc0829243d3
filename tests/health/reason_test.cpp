// The reset reason across runs of the service: "unknown" while running, the trip's reason,
// "stopped" after a clean stop, moved to last-reset.json at the next start; the device's latest
// event beside it.
#include "health/reason.h"
#include "health_support.h"

#include <gtest/gtest.h>

using namespace kelp6;
using namespace kelp6::health;
using namespace kelp6::test;
using namespace std::chrono_literals;

TEST(HealthReason, EachStartKeepsThePreviousRunsReason) {
    ReasonStoreOnDisk onDisk;
    auto& [dir, proc, writer, failures, store] = onDisk;
    // Every write goes through the writer: each step is waited for before it is read back.
    const auto step = [&] { ASSERT_TRUE(writer.flush(10s)); };
    EXPECT_FALSE(readLastReset(dir.path).reason) << "nothing before the first restart";

    store.startRun();
    step();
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
    store.recordTrip(t);
    step();
    EXPECT_EQ(slurp(dir.file("reset-reason.json")),
              "{\"reason\":\"check failed\",\"check\":\"app-heartbeat\",\"type\":\"file\","
              "\"value\":95.25,\"threshold\":30.0,\"found\":\"modified 95 s ago\","
              "\"wanted\":\"at most 30s old\","
              "\"failures\":3,\"time\":1800000000,"
              "\"boot_id\":\"6a1b2c3d-0000-4000-8000-00000000beef\"}\n");

    dir.write("proc/sys/kernel/random/boot_id", "6a1b2c3d-0000-4000-8000-00000000cafe\n");
    store.startRun(); // the machine was reset, the service starts again
    step();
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

    store.startRun(); // killed, or a power loss: nothing was written meanwhile
    step();
    EXPECT_EQ(readLastReset(dir.path).reason->reason, "unknown");
    store.recordStop({stopDisarmed, false});
    step();
    store.startRun();
    step();
    last = readLastReset(dir.path);
    EXPECT_EQ(last.reason->reason, "stopped");
    EXPECT_EQ(last.reason->device, "disarmed");
    EXPECT_FALSE(last.reason->shutdown);
    EXPECT_EQ(describeReason(*last.reason, "").rfind("none: the feeder was stopped cleanly at ", 0),
              0u);
    // A planned shutdown: its stop is told as such; a reset during it, too.
    store.recordShutdown();
    step();
    store.recordStop({stopUnconfirmed, true});
    step();
    store.startRun();
    step();
    last = readLastReset(dir.path);
    EXPECT_TRUE(last.reason->shutdown);
    EXPECT_NE(describeReason(*last.reason, "").find("a planned reboot or poweroff"),
              std::string::npos);
    EXPECT_NE(describeReason(*last.reason, "").find("did not confirm"), std::string::npos);
    store.recordShutdown();
    step();
    store.startRun();
    step();
    last = readLastReset(dir.path);
    EXPECT_EQ(last.reason->reason, "shutting down");
    EXPECT_NE(describeReason(*last.reason, "").find("that did not complete"), std::string::npos);
    // A start that ended between moving the reason aside and writing the new one.
    std::filesystem::remove(dir.path + "/reset-reason.json");
    store.startRun();
    step();
    EXPECT_EQ(readLastReset(dir.path).reason->reason, "unknown");

    EXPECT_FALSE(readLastReset(dir.path).deviceEvent);
    store.recordDeviceEvent({"Reset", 1'800'000'031});
    step();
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
    EXPECT_TRUE(failures.empty());
}

TEST(HealthReason, BrokenFilesAndFoldersAreReportedNotTrusted) {
    TempDir dir;
    dir.write("last-reset.json", "{\"reason\":");
    // A cut-off file gives an error and no reason, while the valid object with wrongly typed
    // fields below gives a reason with those fields left empty.
    const LastReset broken = readLastReset(dir.path);
    EXPECT_FALSE(broken.reason);
    EXPECT_EQ(broken.error, dir.file("last-reset.json") + ": not a JSON object");
    dir.write("last-reset.json", "{\"reason\":7,\"time\":\"soon\"}");
    const LastReset odd = readLastReset(dir.path);
    ASSERT_TRUE(odd.reason);
    EXPECT_EQ(odd.reason->reason, "");
    EXPECT_FALSE(odd.reason->time);

    StateWriter writer;
    std::vector<std::string> failures;
    // The folder does not exist and the store does not create it, so its writes fail.
    ReasonStore nowhere(dir.file("missing/folder"), writer,
                        [&](const std::string& e) { failures.push_back(e); });
    nowhere.startRun();
    // flush() returns true although the write failed: it tells that the queue was worked off, and
    // failures arrive through the callback.
    ASSERT_TRUE(writer.flush(10s));
    nowhere.recordStop({});
    ASSERT_TRUE(writer.flush(10s));
    // One failure each for startRun() and recordStop(): finding no earlier reason to move is not
    // reported as another.
    ASSERT_EQ(failures.size(), 2u) << "each failed write is told";
    EXPECT_NE(failures[1].find("No such file or directory"), std::string::npos) << failures[1];
}
