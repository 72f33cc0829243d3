/*
 * Runs timed callbacks on one worker: after() queues each under its deadline and wakes the worker,
 * which sleeps until the earliest falls due.
 */
#include "support/thread_scheduler.h"

namespace kelp6 {

ThreadScheduler::ThreadScheduler() : thread_([this](std::stop_token st) { run(st); }) {}

ThreadScheduler::~ThreadScheduler() {
    thread_.request_stop();
    thread_.join();
}

void ThreadScheduler::after(std::chrono::milliseconds delay, std::function<void()> fn) {
    {
        std::lock_guard lock(m_);
        due_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
    }
    cv_.notify_all();
}

void ThreadScheduler::run(std::stop_token st) {
    std::unique_lock lock(m_);
    while (!st.stop_requested()) {
        if (due_.empty()) {
            cv_.wait(lock, st, [&] { return !due_.empty(); });
            continue;
        }
        auto first = due_.begin();
        if (std::chrono::steady_clock::now() < first->first) {
            const auto when = first->first;
            // Ends early for a nearer deadline or a stop; due_ cannot be empty here, since only
            // this thread erases.
            cv_.wait_until(lock, st, when, [&] { return due_.begin()->first < when; });
            continue;
        }
        auto fn = std::move(first->second);
        due_.erase(first);
        // Unlocked so that fn can call after() itself without deadlock.
        lock.unlock();
        fn();
        lock.lock();
    }
}

} // namespace kelp6
