#pragma once
// The health monitor's log lines: what a check found when that changes, why a due trip was held
// back, the trip itself and the reminder while keep-alives are withheld.
#include "health/monitor.h"

#include <string>

namespace kelp6::health {

// Logs a run's outcome when it says something new: a failure up to the trip count, a first
// warning, a recovery. `before` and `beforeFailures` are the check's state before this run.
void logVerdict(const CheckConfig& c, const CheckStatus& now, const std::optional<Reading>& before,
                int beforeFailures, const Decision& d);

std::string heldBackText(const CheckConfig& c, const CheckStatus& st, const Decision& d,
                         const Conditions& seen);
std::string tripText(const TripReason& t);
std::string withholdingText(const TripReason& t);
// The trip in force was cancelled by `by`: keep-alives go out again.
std::string cancelText(const TripReason& t, const std::string& by);
std::string stuckText(std::chrono::steady_clock::duration since);

} // namespace kelp6::health
