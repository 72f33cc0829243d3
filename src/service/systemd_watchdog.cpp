/*
 * Judges from a snapshot of the link's state whether the feeder is doing its job.
 */
#include "systemd_watchdog.h"

#include <algorithm>

namespace kelp6::service {

bool feederWorks(const WatchdogFacts& s, WatchdogFacts::time_point now,
                 std::chrono::milliseconds keepAlivePeriod) {
    if (!s.connected) return s.waiting;
    if (!s.feeding) return true;
    // A keep-alive from an earlier session gives way to the new session's start; with a 5 s
    // period, 10 s still passes.
    const auto last = std::max(s.lastKeepAlive.value_or(s.connectedAt), s.connectedAt);
    return now - last <= 2 * keepAlivePeriod;
}

} // namespace kelp6::service
