#pragma once
// What holds a trip back besides the checks themselves: the time since boot (for the startup
// grace) and the inhibit file, the maintenance switch. The file holds one Unix time, the
// moment until which no trip may happen; `kelp6ctl inhibit` writes and removes it.
#include <chrono>
#include <optional>
#include <string>

namespace kelp6::health {

using WallTime = std::chrono::system_clock::time_point;

// Seconds since boot from <procRoot>/uptime; on the real /proc, CLOCK_BOOTTIME when the file
// is hidden. nullopt when neither can be read.
std::optional<double> secondsSinceBoot(const std::string& procRoot);

struct Inhibit {
    bool holds = false;
    std::optional<long long> until; // Unix seconds the file says, even when they are past
    std::string problem;            // set when the file exists but holds no time
};

// Reads the inhibit file; an absent file does not hold. Times are compared in whole seconds, so
// any time a file can hold (the year 9999 and beyond) is compared without overflow.
Inhibit readInhibit(const std::string& path, WallTime now);

// Writes `until` to `path` (creating its folder if missing) atomically; empty or why not.
std::string writeInhibit(const std::string& path, WallTime until);
// Removes it; an absent file is fine. Empty or why not.
std::string clearInhibit(const std::string& path);

} // namespace kelp6::health
