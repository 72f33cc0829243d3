#pragma once
// What systemd's watchdog is told: "WATCHDOG=1" proves that the feeder does its job, never that
// the device answered. An absent, unplugged, stalled or busy device must not make systemd
// restart the feeder (a restart forgets which device it fed and what it counted); a feeder
// whose loop hangs, or whose keep-alive sender stopped writing, must.
#include <chrono>
#include <optional>

namespace kelp6::service {

struct WatchdogFacts {
    using time_point = std::chrono::steady_clock::time_point;
    bool connected = false;
    bool waiting = false;                    // not connected, and looking for its device
    bool feeding = true;                     // false: keep-alives withheld on purpose
    std::optional<time_point> lastKeepAlive; // when the last keep-alive write ended
    time_point connectedAt{};                // when the current session started
};

// True while connected and a keep-alive write ended within the last two periods (counted from
// the session's start before the first), or keep-alives are withheld on purpose; and while not
// connected but waiting for the device.
bool feederWorks(const WatchdogFacts& s, WatchdogFacts::time_point now,
                 std::chrono::milliseconds keepAlivePeriod);

} // namespace kelp6::service
