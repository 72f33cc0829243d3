#pragma once
// One check's own thread: runs the check when asked and hands the result to a mailbox that
// outlives it. A check that hangs holds only its own thread; whoever waits for results
// enforces the time-out and drops late answers by their run number. A worker that is still
// stuck when it is dropped is given a short while to finish, then left to end by itself (its
// state is shared, so nothing it touches goes away under it).
#include "health/check.h"
#include "utils/queue.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace kelp6::health {

struct RunOutcome {
    std::uint64_t run = 0; // runs count from 1; 0 is no run, only a wake-up (HealthMonitor)
    Reading reading;
    double seconds = 0; // how long the check took
};

// Where workers leave their results, for the one thread that waits for them.
using Mailbox = Queue<RunOutcome>;

class CheckWorker {
  public:
    CheckWorker(std::unique_ptr<Check> check, std::shared_ptr<Mailbox> mailbox);
    ~CheckWorker(); // stop(), then finish(0ms)
    CheckWorker(const CheckWorker&) = delete;
    CheckWorker& operator=(const CheckWorker&) = delete;

    // Starts run number `run`; false while an earlier run has not returned.
    bool start(std::uint64_t run);
    bool busy() const;
    bool ended() const; // its thread has left its loop (after stop())
    // Asks a running check to give up (an exec check kills its program).
    void stop();
    // Waits up to `grace` for the thread to end; joins it, or leaves it to end by itself.
    // True when it was joined.
    bool finish(Millis grace);
    const Check& check() const { return *shared_->check; }

  private:
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::unique_ptr<Check> check;
        std::shared_ptr<Mailbox> mailbox;
        std::uint64_t pending = 0; // a run asked for, not yet taken
        bool running = false;
        bool ended = false;
    };
    static void loop(std::shared_ptr<Shared> s, std::stop_token stop);
    std::shared_ptr<Shared> shared_;
    std::stop_source stop_;
    std::thread thread_;
};

} // namespace kelp6::health
