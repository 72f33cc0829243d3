#pragma once
// The KELP-6's reset relay: armed by the first keep-alive, it fires when no keep-alive has come
// for `after`, and is then disarmed until the next keep-alive (the machine it reset boots
// without a feeder for a while). Stopping the timer ('S'), re-initialising the device ('E') and
// a power loss (the USB link gone for longer than a bus reset) disarm it too.
//
// The device has its own power, so its time goes on while the machine it guards is suspended:
// the relay counts on CLOCK_BOOTTIME (a timerfd), which counts the time spent suspended, where
// CLOCK_MONOTONIC (steady_clock, and any wait of the standard library) does not.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace kelp6::sim {

// The time on CLOCK_BOOTTIME: since the machine booted, time suspended included.
std::chrono::nanoseconds sinceBoot();

class Relay {
  public:
    // `fire` runs on the relay's own thread, without the relay's lock held. Throws
    // std::system_error when the timer cannot be made.
    Relay(std::chrono::milliseconds after, std::function<void()> fire);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Arms the relay, or moves its deadline to `after` from now.
    void keepAlive();
    void disarm();
    bool armed() const;

  private:
    void run();
    void setTimer(std::optional<std::chrono::nanoseconds> at);

    const std::chrono::milliseconds after_;
    const std::function<void()> fire_;
    mutable std::mutex m_;
    std::optional<std::chrono::nanoseconds> deadline_; // on CLOCK_BOOTTIME
    int timer_ = -1;                                   // a timerfd on CLOCK_BOOTTIME
    int stop_ = -1;                                    // an eventfd: the thread ends
    std::thread thread_;                               // last: started once the rest is in place
};

} // namespace kelp6::sim
