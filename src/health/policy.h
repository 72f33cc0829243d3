#pragma once
// When failing checks stop the feeding. Knows nothing of check types: it sees a name, a rule
// and each run's verdict with the moment the run started.
//
// A critical check trips after fail_after consecutive failed runs whose starts span at least
// (fail_after - 1) x interval, that is fail_after intervals of failing; runs that fail faster
// than the interval cannot trip sooner. One run that does not fail ends the streak. A trip is
// held back, and only announced, during the startup grace (counted from boot and from the
// service's start), while the inhibit file holds, and in a dry run. Warning checks never trip.
// The first trip is latched: the policy stays tripped for the rest of the run.
#include "health/check.h"
#include "health/conditions.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace kelp6::health {

using SteadyTime = std::chrono::steady_clock::time_point;

struct Rule {
    bool critical = true;
    int failAfter = 3;
    Millis interval{10'000};
    Millis startupGrace{300'000};
};

// The state of the world when a trip is due; asked for only then.
struct Conditions {
    std::optional<double> secondsSinceBoot;
    Millis sinceServiceStart{0};
    Inhibit inhibit;
    bool dryRun = false;
};

enum class Hold { none, startupGrace, inhibited, dryRun };
const char* holdText(Hold h);

struct Decision {
    enum class Action { none, trip, heldBack } action = Action::none;
    Hold hold = Hold::none;     // why a due trip was held back
    bool announce = false;      // heldBack: first time for this streak and hold
    bool streakStarted = false; // this run is the first failure after a success
    bool streakEnded = false;   // this run ended a streak of failures
    int consecutive = 0;        // failures in a row, this run included
};

class Policy {
  public:
    Decision record(const std::string& check, const Rule& rule, Verdict v, SteadyTime started,
                    const std::function<Conditions()>& conditions);
    // Drops what is known of a check (it changed or went away).
    void forget(const std::string& check);
    bool tripped() const { return tripped_; }
    // A trip carried over from an earlier run (true), or cancelled by an admin (false: every
    // streak starts again).
    void setTripped(bool on);
    int consecutive(const std::string& check) const;

  private:
    struct Streak {
        int consecutive = 0;
        SteadyTime firstStart;
        Hold announced = Hold::none;
    };
    Hold holdFor(const Rule& rule, const Conditions& c) const;
    std::map<std::string, Streak> streaks_;
    bool tripped_ = false;
};

} // namespace kelp6::health
