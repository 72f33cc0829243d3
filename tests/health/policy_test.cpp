// When failures stop the feeding: fail_after with the failing span, one success clearing the
// streak, the holds (startup grace from boot and from the service's start, the inhibit file
// with its expiry, the dry run), warning checks, and the latch. Times are fake.
#include "health/policy.h"
#include "health_support.h"

#include <ctime>
#include <gtest/gtest.h>

using namespace kelp6::health;
using namespace kelp6::test;
using namespace std::chrono_literals;
using Action = Decision::Action;

namespace {

// Run times in these tests are offsets from this fixed point, so no test sleeps or depends on the
// real clock.
const SteadyTime t0{};

// Conditions under which nothing holds a trip back: both ages lie well past the 300 s grace used
// below, and the inhibit and dry-run fields keep their defaults. Cases change one field at a time
// from here.
Conditions quiet() {
    Conditions c;
    c.secondsSinceBoot = 100000;
    c.sinceServiceStart = 1h;
    return c;
}

// Feeds `pattern` ('F' failed, '.' healthy, 'w' warning) at the given start offsets (seconds);
// returns the run (1-based) that tripped, 0 for none.
int tripAt(const Rule& rule, const std::string& pattern, const std::vector<double>& starts) {
    // A new Policy for each call keeps streaks and the latch of one case out of the next.
    Policy p;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const Verdict v = pattern[i] == 'F'   ? Verdict::failed
                          : pattern[i] == 'w' ? Verdict::warning
                                              : Verdict::healthy;
        // Going through double allows starts such as 19.9. `starts` needs at least one entry per
        // pattern character.
        const auto at = t0 + std::chrono::duration_cast<SteadyTime::duration>(
                                 std::chrono::duration<double>(starts[i]));
        if (p.record("c", rule, v, at, quiet).action == Action::trip)
            return static_cast<int>(i) + 1;
    }
    return 0;
}

// Offsets begin at zero: every(10, 3) gives 0, 10, 20.
std::vector<double> every(double seconds, int n) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i)
        out.push_back(i * seconds);
    return out;
}

} // namespace

TEST(HealthPolicy, FailAfterConsecutiveFailuresSpanningItsIntervals) {
    // Three failures at a 10 s interval must span (3 - 1) * 10 = 20 s from the first start to the
    // last. So six quick failures trip only with the run at 20 s, and a last run at 19.9 s does
    // not trip. In "FFwFF" the warning must clear the streak: were it just skipped, the failures
    // at 0, 10 and 30 s would trip on run 4.
    const Rule rule{true, 3, 10s, 300s};
    struct Case {
        const char* what;
        std::string pattern;
        std::vector<double> starts;
        int trips;
    } cases[] = {
        {"three at the interval", "FFF", every(10, 3), 3},
        {"two are not enough", "FF", every(10, 2), 0},
        {"a success clears the streak", "FF.FF", every(10, 5), 0},
        {"a success clears it, three more trip", "FF.FFF", every(10, 6), 6},
        {"a warning is no failure", "FFwFF", every(10, 5), 0},
        {"fast failures wait for the span", "FFFFFF", {0, 1, 2, 3, 4, 20}, 6},
        {"fast failures never trip early", "FFFFF", {0, 1, 2, 3, 19.9}, 0},
        {"late runs count as they come", "FFF", {0, 15, 31}, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tripAt(rule, c.pattern, c.starts), c.trips) << c.what;
    // With one failure the required span is zero, so the first run trips.
    EXPECT_EQ(tripAt({true, 1, 10s, 0s}, "F", {0}), 1) << "fail_after 1";
    EXPECT_EQ(tripAt({false, 1, 10s, 0s}, "FFFFFFFF", every(10, 8)), 0) << "warning severity";
    // The count of 1000 is reached after 999 s, so the span alone prevents the trip. 999 years do
    // not fit a signed 64-bit count of nanoseconds, which ends near 292 years; a span computed
    // that way could wrap to a negative value and trip.
    EXPECT_EQ(tripAt({true, 1000, 24h * 365, 0s}, std::string(1000, 'F'), every(1, 1000)), 0)
        << "the longest span there can be, 999 years, is not yet over";
}

TEST(HealthPolicy, HoldsAnnounceOnceAndTheTripComesWhenTheyEnd) {
    // Two failures 10 s apart are enough here, so the trip is due at t0 + 10s in each case.
    const Rule rule{true, 2, 10s, 300s};
    struct Case {
        const char* what;
        Conditions conditions;
        Hold hold;
    };
    Conditions boot = quiet(), start = quiet(), inhibited = quiet(), dry = quiet(),
               expired = quiet();
    // One second short of the 300 s grace. The other age stays quiet, so each grace is shown to
    // hold by itself.
    boot.secondsSinceBoot = 299;
    start.sinceServiceStart = 299s;
    dry.dryRun = true;
    // The inhibit cases come from the file as the monitor reads it: a time an hour ahead, and
    // one a second past.
    TempDir dir;
    const std::string file = dir.file("inhibit");
    const WallTime readAt = std::chrono::system_clock::from_time_t(1'800'000'000);
    dir.write("inhibit", "1800003600\n");
    // Must be read before the next write, because both inhibit cases use the same path.
    inhibited.inhibit = readInhibit(file, readAt);
    dir.write("inhibit", "1799999999\n");
    expired.inhibit = readInhibit(file, readAt);
    // An unreadable file would also give Hold::none, so without these two checks the expired case
    // could pass for the wrong reason.
    ASSERT_TRUE(expired.inhibit.until.has_value()) << "the past time was read";
    ASSERT_EQ(expired.inhibit.problem, "");
    const Case cases[] = {
        {"grace from boot", boot, Hold::startupGrace},
        {"grace from the service's start", start, Hold::startupGrace},
        {"inhibit file in the future", inhibited, Hold::inhibited},
        {"dry run", dry, Hold::dryRun},
        {"inhibit file in the past", expired, Hold::none},
    };
    for (const Case& c : cases) {
        Policy p;
        Conditions now = c.conditions;
        // Captures `now` by reference, so assigning to it further down changes what the next
        // record() sees.
        const auto conditions = [&] { return now; };
        EXPECT_EQ(p.record("c", rule, Verdict::failed, t0, conditions).action, Action::none);
        const Decision second = p.record("c", rule, Verdict::failed, t0 + 10s, conditions);
        EXPECT_EQ(second.hold, c.hold) << c.what;
        if (c.hold == Hold::none) {
            EXPECT_EQ(second.action, Action::trip) << c.what;
            continue;
        }
        EXPECT_EQ(second.action, Action::heldBack) << c.what;
        EXPECT_TRUE(second.announce) << c.what;
        const Decision third = p.record("c", rule, Verdict::failed, t0 + 20s, conditions);
        EXPECT_EQ(third.action, Action::heldBack) << c.what;
        EXPECT_FALSE(third.announce) << c.what << ": announced once per streak";
        EXPECT_FALSE(p.tripped()) << c.what;
        now = quiet(); // the grace, the inhibit or the dry run is over
        // Failures go on counting during a hold: the first one after it ends trips at once,
        // without a new streak of two.
        EXPECT_EQ(p.record("c", rule, Verdict::failed, t0 + 30s, conditions).action, Action::trip)
            << c.what;
    }
}

TEST(HealthPolicy, TheTripIsLatchedAndConditionsAreReadOnlyWhenItIsDue) {
    const Rule rule{true, 2, 10s, 0s};
    Policy p;
    int asked = 0;
    const auto conditions = [&] {
        ++asked;
        return quiet();
    };
    // The first of two failures opens the streak but makes no trip due, so the conditions are not
    // asked for.
    EXPECT_TRUE(p.record("a", rule, Verdict::failed, t0, conditions).streakStarted);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(p.record("a", rule, Verdict::failed, t0 + 10s, conditions).action, Action::trip);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(p.tripped());
    // Another check, or a recovery, changes nothing: once per run of the service.
    p.record("b", rule, Verdict::failed, t0, conditions);
    // "b" has its two failures over 10 s and would trip by itself; only the latch set by "a"
    // prevents it.
    EXPECT_EQ(p.record("b", rule, Verdict::failed, t0 + 10s, conditions).action, Action::none);
    // Streaks are still tracked after the trip: "a" reports its recovery and "b" keeps its count
    // of 2.
    EXPECT_TRUE(p.record("a", rule, Verdict::healthy, t0 + 20s, conditions).streakEnded);
    EXPECT_TRUE(p.tripped());
    EXPECT_EQ(p.consecutive("b"), 2);
    p.forget("b");
    EXPECT_EQ(p.consecutive("b"), 0);
}

TEST(HealthConditions, UptimeAndTheInhibitFile) {
    TempDir dir;
    FakeProc proc(dir);
    EXPECT_EQ(secondsSinceBoot(proc.root), 100000.0);
    // An unreadable uptime gives an empty result, not 0, which would look like a machine that has
    // just booted.
    EXPECT_FALSE(secondsSinceBoot(dir.file("nothing")));
    EXPECT_TRUE(secondsSinceBoot("/proc"));

    const WallTime now = std::chrono::system_clock::from_time_t(1'800'000'000);
    const std::string file = dir.file("run/inhibit");
    EXPECT_FALSE(readInhibit(file, now).holds);
    EXPECT_EQ(writeInhibit(file, now + 30min), "");
    // 1800000000 plus 30 * 60 s, as decimal text and a newline.
    EXPECT_EQ(slurp(file), "1800001800\n");
    EXPECT_TRUE(readInhibit(file, now).holds);
    EXPECT_TRUE(readInhibit(file, now + 29min).holds);
    // The end is exclusive: at exactly 1800001800 the file no longer holds.
    EXPECT_FALSE(readInhibit(file, now + 30min).holds) << "expired";
    // The whole content must be one number, so a valid time followed by words is refused too. Such
    // a file does not hold and sets `problem`, while a merely expired one leaves it empty.
    for (const char* garbled : {"", "soon\n", "1800001800 or so\n"}) {
        dir.write("run/inhibit", garbled);
        const Inhibit i = readInhibit(file, now);
        EXPECT_FALSE(i.holds) << garbled;
        EXPECT_NE(i.problem.find("holds no Unix time"), std::string::npos) << garbled;
    }
    EXPECT_EQ(clearInhibit(file), "");
    EXPECT_EQ(clearInhibit(file), "") << "clearing twice is fine";
    EXPECT_FALSE(std::filesystem::exists(file));
}
