#pragma once
// Small helpers for the figure-printing programs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace kelp6::bench {

using Clock = std::chrono::steady_clock;

inline double us(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * v.size()));
    return v[k];
}

// Resident memory of this process in KiB.
inline long rssKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

} // namespace kelp6::bench
