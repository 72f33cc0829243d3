#pragma once
// The KELP-6's reset relay: armed by the first keep-alive, it fires when no keep-alive has come
// for `after`, and is then disarmed until the next keep-alive (the machine it reset boots
// without a feeder for a while). Stopping the timer ('S'), re-initialising the device ('E') and
// a lost USB link (the device loses its power) disarm it too.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace kelp6::sim {

class Relay {
  public:
    // `fire` runs on the relay's own thread, without the relay's lock held.
    Relay(std::chrono::milliseconds after, std::function<void()> fire);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    void keepAlive();
    void disarm();
    bool armed() const;

  private:
    void run(std::stop_token st);

    const std::chrono::milliseconds after_;
    const std::function<void()> fire_;
    mutable std::mutex m_;
    std::condition_variable_any cv_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::jthread thread_; // last: started once the rest is in place
};

} // namespace kelp6::sim
