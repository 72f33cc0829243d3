#pragma once
// Deadlines of a periodic timer: tick k falls due at start + k * period (k >= 1), so the cadence
// never drifts. A tick taken late still carries its own due moment; ticks that fell due while
// it waited are dropped, and the next one due is the first after the moment it was taken.
#include <chrono>

namespace kelp6 {

class Ticker {
  public:
    using clock = std::chrono::steady_clock;
    Ticker(clock::duration period, clock::time_point start) : period_(period), start_(start) {}

    clock::time_point due() const { return start_ + next_ * period_; }

    // Takes the tick that is due at `now` (now >= due()); returns the moment it fell due.
    clock::time_point take(clock::time_point now) {
        const clock::time_point d = due();
        next_ = (now - start_) / period_ + 1;
        return d;
    }

  private:
    clock::duration period_;
    clock::time_point start_;
    clock::duration::rep next_ = 1;
};

} // namespace kelp6
