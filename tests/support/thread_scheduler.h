#pragma once
// For tests and benchmarks: a Scheduler on one worker thread of its own: callbacks run in deadline
// order. Callbacks that are still pending when it is destroyed are dropped.
#include "core/link_events.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kelp6 {

class ThreadScheduler final : public Scheduler {
  public:
    ThreadScheduler();
    ~ThreadScheduler() override;
    void after(std::chrono::milliseconds delay, std::function<void()> fn) override;

  private:
    void run(std::stop_token st);

    std::mutex m_;
    std::condition_variable_any cv_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
    std::jthread thread_;
};

} // namespace kelp6
