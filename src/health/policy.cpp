/*
 * Counts failures in a row per check name and decides when a critical check's streak trips, or
 * which hold keeps it back. Once tripped, record() goes on counting but decides nothing more until
 * setTripped(false), which also clears the streaks.
 */
#include "health/policy.h"

namespace kelp6::health {

const char* holdText(Hold h) {
    switch (h) {
    case Hold::none:
        return "";
    case Hold::startupGrace:
        return "in the startup grace";
    case Hold::inhibited:
        return "inhibited";
    case Hold::dryRun:
        return "dry run";
    }
    return "";
}

// Both times must exceed the grace: with 300 s, a service started 20 s ago is held even 1000 s
// after boot. An unknown boot time is left out.
Hold Policy::holdFor(const Rule& rule, const Conditions& c) const {
    const double grace = std::chrono::duration<double>(rule.startupGrace).count();
    if ((c.secondsSinceBoot && *c.secondsSinceBoot < grace) ||
        c.sinceServiceStart < rule.startupGrace)
        return Hold::startupGrace;
    if (c.inhibit.holds) return Hold::inhibited;
    if (c.dryRun) return Hold::dryRun;
    return Hold::none;
}

Decision Policy::record(const std::string& check, const Rule& rule, Verdict v, SteadyTime started,
                        const std::function<Conditions()>& conditions) {
    Decision d;
    Streak& s = streaks_[check];
    if (v != Verdict::failed) {
        d.streakEnded = s.consecutive > 0;
        s = Streak{};
        return d;
    }
    if (s.consecutive == 0) {
        s.firstStart = started;
        d.streakStarted = true;
    }
    d.consecutive = ++s.consecutive;
    if (tripped_ || !rule.critical || s.consecutive < rule.failAfter) return d;
    // The streak must also span its time: 3 failures at a 10 s interval need starts at least 20 s
    // apart.
    if (std::chrono::duration_cast<Millis>(started - s.firstStart) <
        (rule.failAfter - 1) * rule.interval)
        return d;
    d.hold = holdFor(rule, conditions());
    if (d.hold == Hold::none) {
        tripped_ = true;
        d.action = Decision::Action::trip;
        return d;
    }
    d.action = Decision::Action::heldBack;
    // Announced only when the hold differs from the last one announced in this streak.
    d.announce = s.announced != d.hold;
    s.announced = d.hold;
    return d;
}

void Policy::setTripped(bool on) {
    tripped_ = on;
    if (!on) streaks_.clear();
}

void Policy::forget(const std::string& check) {
    streaks_.erase(check);
}

int Policy::consecutive(const std::string& check) const {
    const auto it = streaks_.find(check);
    return it == streaks_.end() ? 0 : it->second.consecutive;
}

} // namespace kelp6::health
