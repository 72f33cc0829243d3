// The monitor as the service drives it: checks on their own threads at short intervals, a fake
// /proc, a state folder; the trip in its order and only once, the holds, a hung check that
// cannot hold up the others, and reloads while a check runs.
#include "health/monitor.h"
#include "health_support.h"
#include "support/capture.h"
#include "support/eventually.h"
#include "utils/state_file.h"

#include <atomic>
#include <gtest/gtest.h>
#include <latch>
#include <mutex>
#include <sys/resource.h>

using namespace kelp6;
using namespace kelp6::health;
using namespace kelp6::test;
using namespace std::chrono_literals;

namespace {

// A missing path fails at every run, and a file just written stays healthy for the whole test,
// because the allowed age is 1h.
CheckConfig fileCheck(const std::string& name, const std::string& path, int failAfter = 2) {
    CheckConfig c;
    c.name = name;
    c.type = CheckType::file;
    c.path = path;
    c.maxAge = 1h;
    c.interval = 40ms;
    c.timeout = 1s;
    c.failAfter = failAfter;
    // Fixture puts the service's start 1h back and FakeProc gives an uptime of 100000 s, both past
    // these 300 s, so the grace holds nothing unless a test changes one of them. The log prints it
    // as 5m.
    c.startupGrace = 300s;
    return c;
}

// A device temperature check whose reading the test controls, and that can be made to hang.
struct Device {
    // Guards the three fields below. The one condition variable serves both directions: read()
    // announces that it is inside, set() announces that the hang may be over.
    std::mutex m;
    std::condition_variable cv;
    bool hang = false;
    bool inside = false;
    double celsius = 30;
    // Called by the monitor's run of the check, and blocks it for as long as hang is set. The wait
    // gives up the mutex, so set() and waitInside() can work meanwhile.
    std::optional<double> read() {
        std::unique_lock lock(m);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !hang; });
        inside = false;
        // Read after the wait, so a run that was hanging returns the value given by the set() that
        // freed it, not the one from its start.
        return celsius;
    }
    // Both fields change under one lock, so a freed run cannot see the end of the hang together
    // with the old temperature.
    void set(bool h, double c) {
        {
            std::lock_guard lock(m);
            hang = h;
            celsius = c;
        }
        cv.notify_all();
    }
    // Useful only after hang was set: without it, read() sets and clears inside under one unbroken
    // lock, and nobody else can see it true. The 10s limit turns a run that never starts into a
    // failed assertion instead of an endless wait.
    bool waitInside() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 10s, [&] { return inside; });
    }
};

CheckConfig deviceCheck(const std::string& name, double max, Millis timeout = 1s) {
    CheckConfig c;
    c.name = name;
    c.type = CheckType::temperature;
    c.deviceTemperature = true;
    c.limit = max;
    c.interval = 40ms;
    c.timeout = timeout;
    c.failAfter = 3;
    // No grace at all, so these checks can trip from the first run on, after failAfter failures in
    // a row.
    c.startupGrace = 0s;
    return c;
}

// Must outlive the monitor made with its options, because the callables there keep pointers to it.
// The tests declare the fixture first, so it is destroyed last.
struct Fixture {
    TempDir dir;
    FakeProc proc{dir};
    Device device;
    std::mutex m;
    std::vector<std::string> events; // what the trip callable saw
    std::atomic<int> updates{0};
    MonitorOptions options(FdCapture* err = nullptr) {
        MonitorOptions o;
        o.env.procRoot = proc.root;
        o.env.sysRoot = proc.sys;
        // The time allowed is ignored on purpose: a hanging read() does not give up by itself, so
        // the monitor has to notice the time-out.
        o.env.deviceTemperature = [this](Millis) { return DeviceAnswer{device.read()}; };
        o.serviceStart = std::chrono::steady_clock::now() - 1h;
        o.withholdingLogPeriod = 50ms;
        o.onUpdate = [this] { ++updates; };
        o.tripped = [this](const TripReason& t) { // as the feeder's store keeps it
            writeFileDurably(dir.file("reset-reason.json"),
                             tripJson(t, bootIdOf(proc.root)) + "\n");
        };
        // Records what had already happened when the feeding was stopped. A plain "trip" means
        // that neither the log line nor the reason file was there yet; "trip after-reason" would
        // mean the store came first. Without err only the file is looked at.
        o.stopFeeding = [this, err] {
            std::lock_guard lock(m);
            const bool logged =
                err && err->text().find("Stopping the feeding") != std::string::npos;
            const bool stored =
                slurp(dir.file("reset-reason.json")).find("check failed") != std::string::npos;
            events.push_back(std::string("trip") + (logged ? " after-log" : "") +
                             (stored ? " after-reason" : ""));
        };
        return o;
    }
    std::size_t trips() {
        std::lock_guard lock(m);
        return events.size();
    }
    Config config(std::vector<CheckConfig> checks) {
        Config c;
        // Only the path is set; no file exists there until a test writes one, so nothing is
        // inhibited at first.
        c.inhibitFile = dir.file("inhibit");
        c.checks = std::move(checks);
        return c;
    }
};

// The result points into s, so a pointer that is kept needs a named snapshot; a temporary lasts
// only to the end of the full expression. An unknown name gives nullptr.
const CheckStatus* find(const HealthSnapshot& s, const std::string& name) {
    for (const CheckStatus& c : s.checks)
        if (c.name == name) return &c;
    return nullptr;
}

} // namespace

TEST(HealthMonitor, ATripStopsTheFeedingOnceThenLogsAndStoresTheReason) {
    Fixture f;
    FdCapture err(2);
    const std::string heartbeat = f.dir.write("heartbeat", "");
    CheckConfig beat = fileCheck("app-heartbeat", f.dir.file("no-heartbeat"));
    HealthMonitor monitor(f.config({beat, fileCheck("fine", heartbeat)}), f.options(&err));
    ASSERT_TRUE(eventually([&] { return f.trips() > 0; }, 10s));
    EXPECT_TRUE(eventually(
        [&] { return err.text().find("Withholding keep-alives") != std::string::npos; }));
    // More failing runs after the trip, each judged by the policy: still one trip.
    const std::uint64_t failuresAtTrip = find(monitor.snapshot(), "app-heartbeat")->failuresTotal;
    // With failAfter at 2, three further failures would be enough for a second trip if the first
    // were not latched.
    ASSERT_TRUE(eventually([&] {
        return find(monitor.snapshot(), "app-heartbeat")->failuresTotal >= failuresAtTrip + 3;
    }));
    EXPECT_EQ(f.events, std::vector<std::string>{"trip"}) << "stopped before any log or store";
    EXPECT_GE(f.updates.load(), 2) << "each result is announced, for the metrics";

    const HealthSnapshot s = monitor.snapshot();
    EXPECT_FALSE(s.feeding);
    EXPECT_TRUE(monitor.tripped());
    ASSERT_TRUE(s.trip);
    EXPECT_EQ(s.trip->check, "app-heartbeat");
    // A lower bound, because the runs go on after the trip.
    EXPECT_GE(find(s, "app-heartbeat")->consecutiveFailures, 2);
    EXPECT_EQ(find(s, "fine")->last->verdict, Verdict::healthy);

    // Compared in parts because the value and the time differ from run to run. The threshold is
    // the 1h of maxAge in seconds, and the failures stay at 2, the count at the trip, although
    // more runs have failed since.
    const std::string reason = slurp(f.dir.file("reset-reason.json"));
    for (const std::string part :
         {"{\"reason\":\"check failed\",\"check\":\"app-heartbeat\",\"type\":\"file\",\"value\":\"",
          "\"threshold\":3600.0,",
          "\"failures\":2,\"time\":", "\"boot_id\":\"6a1b2c3d-0000-4000-8000-00000000beef\"}\n"})
        EXPECT_NE(reason.find(part), std::string::npos) << part << "\n" << reason;
    const std::string log = err.text();
    EXPECT_NE(log.find("Health check app-heartbeat (file) failed (1 of 2): " +
                       f.dir.file("no-heartbeat") + " is missing; wanted at most 1h old"),
              std::string::npos)
        << log;
    EXPECT_NE(
        log.find("Stopping the feeding: health check app-heartbeat (file) failed 2 times in a "
                 "row, found " +
                 f.dir.file("no-heartbeat") + " is missing, wanted at most 1h old."),
        std::string::npos)
        << log;
}

TEST(HealthMonitor, HoldsOnlyLogAndAWarningCheckNeverTrips) {
    struct Case {
        const char* what;
        std::function<void(Fixture&, MonitorOptions&, CheckConfig&)> setUp;
        const char* logged;
        std::function<void(Fixture&)> release; // ends the hold; nullptr: it never trips
    } cases[] = {
        {"startup grace from boot",
         [](Fixture& f, MonitorOptions&, CheckConfig&) {
             // 12 s of uptime is inside the grace of 300 s; the release moves it to 400 s, past
             // it.
             f.dir.write("proc/uptime", "12.00 1.00\n");
         },
         "the startup grace of 5m holds (12 s since boot",
         [](Fixture& f) { f.dir.write("proc/uptime", "400.00 1.00\n"); }},
        {"startup grace from the service's start",
         [](Fixture&, MonitorOptions& o, CheckConfig&) {
             // The uptime stays at 100000 s, so only the service's start can hold here. Nothing
             // releases it, as that would take five real minutes.
             o.serviceStart = std::chrono::steady_clock::now();
         },
         "the startup grace of 5m holds", nullptr},
        {"inhibit file",
         [](Fixture& f, MonitorOptions&, CheckConfig&) {
             writeInhibit(f.dir.file("inhibit"), std::chrono::system_clock::now() + 1h);
         },
         "but the inhibit file holds until",
         [](Fixture& f) {
             // Rewriting the file with a time already past ends the hold without removing the
             // file.
             writeInhibit(f.dir.file("inhibit"), std::chrono::system_clock::now() - 1s);
         }},
        {"dry run", [](Fixture&, MonitorOptions& o, CheckConfig&) { o.dryRun = true; },
         "but this is a dry run; feeding goes on", nullptr},
        {"warning severity",
         [](Fixture&, MonitorOptions&, CheckConfig& c) { c.severity = Severity::warning; },
         "failed (severity warning: never stops the feeding)", nullptr},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so no file, count or trip carries over from the one before.
        Fixture f;
        FdCapture err(2);
        MonitorOptions o = f.options();
        // With failAfter at 1 the very first failure would trip, so only the hold under test can
        // prevent it.
        CheckConfig check = fileCheck("gone", f.dir.file("gone"), 1);
        // Has to come before the monitor is built, since checks start running with its
        // construction.
        c.setUp(f, o, check);
        HealthMonitor monitor(f.config({check}), o);
        EXPECT_TRUE(eventually([&] { return err.text().find(c.logged) != std::string::npos; }))
            << c.what << "\n"
            << err.text();
        // Four failures in a row are four chances to trip, so the zero below is not just a matter
        // of looking too early.
        EXPECT_TRUE(eventually([&] {
            return find(monitor.snapshot(), "gone")->consecutiveFailures >= 4;
        })) << c.what;
        EXPECT_EQ(f.trips(), 0u) << c.what;
        EXPECT_TRUE(monitor.snapshot().feeding) << c.what;
        EXPECT_EQ(monitor.snapshot().dryRun, std::string(c.what) == "dry run");
        if (c.release) {
            c.release(f);
            // The file is still missing, so the failure that was held back must now lead to one
            // trip.
            EXPECT_TRUE(eventually([&] { return f.trips() == 1; })) << c.what;
        }
    }
}

TEST(HealthMonitor, AHungCheckFailsEachIntervalWhileTheOthersRunOnTime) {
    Fixture f;
    FdCapture err(2);
    // Set before the monitor exists, so the first run already hangs. 30 is below the limit of 50:
    // failures can come only from the missing result, not from the reading.
    f.device.set(true, 30);
    const std::string heartbeat = f.dir.write("heartbeat", "");
    HealthMonitor monitor(
        f.config({deviceCheck("kelp6-temp", 50, 100ms), fileCheck("fine", heartbeat)}),
        f.options(&err));
    ASSERT_TRUE(f.device.waitInside());
    // The trip needs three failures while not one run has returned, so the intervals that pass
    // with the run still stuck must count as failures too.
    EXPECT_TRUE(eventually([&] { return f.trips() == 1; }, 10s)) << err.text();
    const HealthSnapshot s = monitor.snapshot();
    const CheckStatus* hung = find(s, "kelp6-temp");
    EXPECT_GE(hung->consecutiveFailures, 3);
    EXPECT_NE(hung->last->text.find("stuck: the run started"), std::string::npos)
        << hung->last->text;
    EXPECT_NE(err.text().find("failed (1 of 3): no result within 100ms"), std::string::npos)
        << err.text();
    // The healthy check went on meanwhile, at its interval.
    const CheckStatus* fine = find(s, "fine");
    ASSERT_TRUE(fine->lastSuccess);
    EXPECT_LT(std::chrono::system_clock::now() - *fine->lastSuccess, 5s);
    // The bound above would accept a check that stopped a moment ago; a later success than this
    // one shows that it is still running.
    const auto seen = *fine->lastSuccess;
    EXPECT_TRUE(eventually([&] { return *find(monitor.snapshot(), "fine")->lastSuccess > seen; }));
    f.device.set(false, 30); // let the hung thread end, so the test ends cleanly
}

TEST(HealthMonitor, AReloadDropsTheRunOfAChangedCheckAndKeepsUnchangedOnes) {
    Fixture f;
    f.device.set(true, 99); // the run in progress will say 99 °C: a failure for max 50
    // The high failAfter lets the failures pile up without a trip, so the count can be compared
    // across the reload.
    const CheckConfig missing = fileCheck("missing", f.dir.file("gone"), 1000);
    HealthMonitor monitor(f.config({deviceCheck("kelp6-temp", 50, 5s), missing}), f.options());
    // The run must have begun under the old limit before the reload, or there would be no outdated
    // result to drop.
    ASSERT_TRUE(f.device.waitInside());
    ASSERT_TRUE(
        eventually([&] { return find(monitor.snapshot(), "missing")->consecutiveFailures >= 3; }));

    // While the temperature check runs: its limit changes, "missing" stays as it was.
    monitor.reload(f.config({deviceCheck("kelp6-temp", 150, 5s), missing}));
    // Taken right after the reload: a count that had been reset would be near 0, not at least 3.
    const int before = find(monitor.snapshot(), "missing")->consecutiveFailures;
    EXPECT_GE(before, 3) << "an unchanged check keeps its state";
    // 99 lies above the old limit of 50 and below the new one of 150, so the same reading tells
    // which limit judged it.
    f.device.set(false, 99); // the old run returns now, with a reading the old limit fails
    ASSERT_TRUE(eventually([&] {
        const HealthSnapshot now = monitor.snapshot();
        const CheckStatus* t = find(now, "kelp6-temp");
        return t->last && t->last->verdict == Verdict::healthy;
    }));
    const HealthSnapshot s = monitor.snapshot();
    // Judged by the old limit, the late reading would have left a 1 here, even after later healthy
    // runs.
    EXPECT_EQ(find(s, "kelp6-temp")->failuresTotal, 0u) << "the old run's result was dropped";
    EXPECT_GE(find(s, "missing")->consecutiveFailures, before);

    // A check that goes away and comes back starts afresh.
    monitor.reload(f.config({deviceCheck("kelp6-temp", 150, 5s)}));
    EXPECT_EQ(monitor.snapshot().checks.size(), 1u);
    monitor.reload(f.config({deviceCheck("kelp6-temp", 150, 5s), missing}));
    // The count began again at 0, and a snapshot taken at once, with 40ms between runs, has had no
    // time to reach the earlier one.
    EXPECT_LT(find(monitor.snapshot(), "missing")->consecutiveFailures, before);
    EXPECT_EQ(f.trips(), 0u);
}

// Without checks the monitor waits for news: it does not spin, and a reload that brings a check
// starts it at once.
TEST(HealthMonitor, WithoutChecksItSleepsUntilAReloadBringsOne) {
    Fixture f;
    HealthMonitor monitor(f.config({}), f.options());
    // RUSAGE_SELF covers all threads of the process, so a spinning thread of the monitor shows up
    // although this one sleeps.
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(300ms);
    ::getrusage(RUSAGE_SELF, &after);
    // User and system time together, in microseconds.
    const auto cpu = [](const rusage& r) {
        return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
               std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
    };
    // One spinning thread would use up to about 300ms of processor time during the sleep; 100ms
    // leaves room for other work in the process.
    EXPECT_LT(cpu(after) - cpu(before), 100ms) << "a waiting loop costs nothing";
    // Written before the reload, so the first run already finds the file and is healthy.
    f.dir.write("beat", "");
    monitor.reload(f.config({fileCheck("app-heartbeat", f.dir.file("beat"))}));
    ASSERT_TRUE(eventually([&] {
        const HealthSnapshot s = monitor.snapshot();
        // The check may have no result yet, so the pointer and the optional are tested before the
        // verdict is read.
        const CheckStatus* c = find(s, "app-heartbeat");
        return c && c->last && c->last->verdict == Verdict::healthy;
    }));
}
