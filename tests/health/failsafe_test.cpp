// What must never turn into a false or a missed reset: a trip that stops the feeding before any
// disk is touched, a trip that outlives a crash of the feeder, an inhibit that cancels it, wall
// clock steps, inhibit times far ahead, and configuration files that are not text.
#include "health/check.h"
#include "health/config.h"
#include "health/monitor.h"
#include "health/reason.h"
#include "health_support.h"
#include "support/eventually.h"

#include <atomic>
#include <gtest/gtest.h>
#include <latch>
#include <sys/stat.h>

using namespace kelp6;
using namespace kelp6::health;
using namespace kelp6::test;
using namespace std::chrono_literals;

namespace {

CheckConfig missingFile(const std::string& name, const std::string& path) {
    CheckConfig c;
    c.name = name;
    c.type = CheckType::file;
    c.path = path;
    c.maxAge = 1h;
    c.interval = 20ms;
    c.timeout = 1s;
    c.failAfter = 2;
    c.startupGrace = 0s;
    return c;
}

// A monitor whose feeding is one flag, as the link's is.
struct Feeding {
    TempDir dir;
    FakeProc proc{dir};
    std::atomic<bool> on{true};
    std::atomic<int> stops{0}, resumes{0};
    MonitorOptions options() {
        MonitorOptions o;
        o.env.procRoot = proc.root;
        o.serviceStart = std::chrono::steady_clock::now() - 1h;
        o.stopFeeding = [this] {
            on = false;
            ++stops;
        };
        o.resumeFeeding = [this] {
            on = true;
            ++resumes;
        };
        o.inhibitLookPeriod = 20ms;
        return o;
    }
    Config config(std::vector<CheckConfig> checks = {}) {
        Config c;
        c.inhibitFile = dir.file("inhibit");
        c.checks = std::move(checks);
        return c;
    }
};

} // namespace

// A store that does not return (a disk whose fsync hangs) must not hold the feeding up.
TEST(FailSafe, TheTripStopsTheFeedingBeforeTheReasonIsStored) {
    Feeding f;
    std::latch storing(1), release(1);
    std::atomic<bool> fedWhileStoring{true};
    MonitorOptions o = f.options();
    o.tripped = [&](const TripReason&) {
        fedWhileStoring = f.on.load();
        storing.count_down();
        release.wait(); // hung
    };
    HealthMonitor monitor(f.config({missingFile("beat", f.dir.file("none"))}), std::move(o));
    storing.wait();
    EXPECT_FALSE(fedWhileStoring) << "the feeding stopped before the reason was written";
    EXPECT_TRUE(monitor.tripped()) << "and the state says so, while the store hangs";
    release.count_down();
    EXPECT_EQ(f.stops.load(), 1);
}

TEST(FailSafe, ATripOfThisBootStaysInForceUntilAnInhibitCancelsIt) {
    Feeding f;
    TripReason earlier;
    earlier.check = "beat";
    earlier.type = "file";
    earlier.valueText = "modified 90 s ago";
    std::atomic<int> cancelled{0};
    MonitorOptions o = f.options();
    o.tripInForce = earlier;
    o.cancelled = [&](const TripReason& t) { cancelled += t.check == "beat"; };
    f.on = false; // the feeder starts withheld
    HealthMonitor monitor(f.config({missingFile("beat", f.dir.file("none"))}), std::move(o));
    ASSERT_TRUE(monitor.tripped());
    EXPECT_EQ(monitor.snapshot().feeding, false);
    ASSERT_TRUE(eventually([&] { return monitor.snapshot().checks[0].consecutiveFailures >= 3; }));
    EXPECT_EQ(f.stops.load(), 0) << "latched: no second trip";

    const auto until = std::chrono::system_clock::now() + 1h;
    ASSERT_EQ(writeInhibit(f.dir.file("inhibit"), until), "");
    ASSERT_TRUE(eventually([&] { return f.on.load(); })) << "kelp6ctl inhibit cancels the trip";
    EXPECT_TRUE(eventually([&] { return cancelled.load() == 1; })) << "and the cancel is kept";
    EXPECT_FALSE(monitor.tripped());
    EXPECT_EQ(f.resumes.load(), 1);
}

// An inhibit read through a FIFO, a folder or a device is no inhibit, and no hang either.
TEST(FailSafe, APlantedInhibitFileIsIgnoredAndTheTripHappens) {
    Feeding f;
    ASSERT_EQ(::mkfifo(f.dir.file("inhibit").c_str(), 0644), 0);
    HealthMonitor monitor(f.config({missingFile("beat", f.dir.file("none"))}), f.options());
    ASSERT_TRUE(eventually([&] { return monitor.tripped(); }, 10s));
    EXPECT_FALSE(f.on.load());
}

TEST(FailSafe, InhibitTimesFarAheadHoldWithoutOverflow) {
    TempDir dir;
    const WallTime now = std::chrono::system_clock::now();
    const struct {
        const char* text;
        bool holds;
        bool problem;
    } cases[] = {
        {"10000000000\n", true, false},  // the year 2286: past the nanosecond clock's range
        {"253402300799\n", true, false}, // the last second of 9999
        {"1000000000\n", false, false},  // 2001
        {"99999999999999999999999\n", false, true},
    };
    for (const auto& c : cases) {
        dir.write("inhibit", c.text);
        const Inhibit i = readInhibit(dir.file("inhibit"), now);
        EXPECT_EQ(i.holds, c.holds) << c.text;
        EXPECT_EQ(!i.problem.empty(), c.problem) << c.text << i.problem;
    }
}

// A heartbeat stamped ahead of the wall clock (the clock stepped back, a touch -d) grows old
// on the steady clock from when it was first seen; it is not "0 s old" for as long as the step.
TEST(FailSafe, AFileFromTheFutureAgesOnTheSteadyClock) {
    TempDir dir;
    const std::string beat = dir.write("heartbeat", "");
    const auto wall = std::chrono::system_clock::now();
    std::filesystem::last_write_time(beat, std::filesystem::file_time_type::clock::now() + 1h);
    auto steady = std::chrono::steady_clock::now();
    Environment env;
    env.wallClock = [&] { return wall; };
    env.steadyClock = [&] { return steady; };
    CheckConfig c = missingFile("beat", beat);
    c.maxAge = 30s;
    auto check = makeCheck(c, env);
    EXPECT_EQ(check->measure({}).verdict, Verdict::healthy);
    steady += 20s;
    EXPECT_EQ(check->measure({}).text, "modified 20 s ago");
    steady += 20s;
    EXPECT_EQ(check->measure({}).verdict, Verdict::failed) << "never touched again: stale";
    std::filesystem::last_write_time(beat, std::filesystem::file_time_type::clock::now() + 2h);
    EXPECT_EQ(check->measure({}).verdict, Verdict::healthy) << "touched again: young again";
}

TEST(FailSafe, AConfigurationThatIsNoTextOrNoFileIsAMistakeWithItsPlace) {
    TempDir dir;
    dir.write("binary.toml", std::string("[defaults]\nint\0erval", 20));
    dir.write("latin1.toml", "# caf\xe9\n");
    dir.write("huge.toml", std::string(configCap + 1, '#'));
    ASSERT_EQ(::mkfifo(dir.file("fifo.toml").c_str(), 0644), 0);
    std::filesystem::create_directory(dir.file("folder.toml"));
    const struct {
        const char* name;
        std::string error;
    } cases[] = {
        {"binary.toml", ":2:4: not UTF-8 text"},
        {"latin1.toml", ":1:6: not UTF-8 text"},
        {"huge.toml", ": cannot read: larger than 256 KiB"},
        {"fifo.toml", ": cannot read: not a regular file"},
        {"folder.toml", ": cannot read: not a regular file"},
    };
    for (const auto& c : cases) {
        const LoadResult r = loadConfig(dir.file(c.name));
        EXPECT_FALSE(r.config) << c.name;
        EXPECT_EQ(r.error.rfind(dir.file(c.name) + c.error, 0), 0u) << r.error;
    }
}

// The reason store at the start of a run: a trip of this boot, not cancelled, is in force; one
// cancelled, or of an earlier boot, is not. A planted file is reported and replaced.
TEST(FailSafe, TheStoreTellsATripInForceFromACancelledOrAnOldOne) {
    ReasonStoreOnDisk onDisk;
    auto& [dir, proc, writer, failures, store] = onDisk;
    TripReason t;
    t.check = "beat";
    t.type = "file";
    t.failures = 3;
    t.time = std::chrono::system_clock::from_time_t(1'800'000'000);

    store.recordTrip(t);
    ASSERT_TRUE(writer.flush(10s));
    RunStart s = store.startRun();
    ASSERT_TRUE(s.tripInForce);
    EXPECT_EQ(s.tripInForce->check, "beat");
    ASSERT_TRUE(writer.flush(10s));
    EXPECT_NE(slurp(dir.file("reset-reason.json")).find("\"check\":\"beat\""), std::string::npos)
        << "still the reason while in force";
    EXPECT_TRUE(store.startRun().tripInForce) << "and after another crash";

    store.recordCancel(t, "stop");
    ASSERT_TRUE(writer.flush(10s));
    s = store.startRun();
    EXPECT_FALSE(s.tripInForce);
    ASSERT_TRUE(s.lastReset);
    EXPECT_EQ(s.lastReset->cancelled, "stop");
    EXPECT_EQ(s.lastReset->check, "beat");

    store.recordTrip(t);
    ASSERT_TRUE(writer.flush(10s));
    dir.write("proc/sys/kernel/random/boot_id", "another-boot\n"); // the machine was reset
    EXPECT_FALSE(store.startRun().tripInForce);
    ASSERT_TRUE(writer.flush(10s));

    std::filesystem::remove(dir.file("reset-reason.json"));
    ASSERT_EQ(::mkfifo(dir.file("reset-reason.json").c_str(), 0644), 0);
    s = store.startRun();
    EXPECT_NE(s.problem.find("not a regular file"), std::string::npos) << s.problem;
    ASSERT_TRUE(writer.flush(10s));
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file("reset-reason.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "replaced by a file of ours";
    EXPECT_TRUE(failures.empty());
}
