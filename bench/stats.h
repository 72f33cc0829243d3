#pragma once
// Small helpers for the figure-printing programs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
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

// Sends standard output and standard error to /dev/null until restore(): the session's log and
// print lines would flood the figures.
class QuietOutput {
  public:
    QuietOutput() {
        std::fflush(stdout);
        const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        savedErr_ = ::dup(2);
        savedOut_ = ::dup(1);
        ::dup2(devnull, 2);
        ::dup2(devnull, 1);
        ::close(devnull);
    }
    ~QuietOutput() { restore(); }
    void restore() {
        if (savedOut_ < 0) return;
        ::dup2(savedErr_, 2);
        ::dup2(savedOut_, 1);
        ::close(savedErr_);
        ::close(savedOut_);
        savedErr_ = savedOut_ = -1;
    }

  private:
    int savedErr_ = -1;
    int savedOut_ = -1;
};

// Resident memory of this process in KiB.
inline long rssKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

} // namespace kelp6::bench
