/*
 * Passes run numbers to the check's thread through the single slot `pending`, and results back
 * through the mailbox. One mutex guards the slot and the `running` and `ended` flags; it is
 * released during a measurement, so start() and busy() answer meanwhile. A stop request wins over
 * a pending run, which then yields no result.
 */
#include "health/worker.h"

#include "utils/thread_name.h"

#include <utility>

namespace kelp6::health {

CheckWorker::CheckWorker(std::unique_ptr<Check> check, std::shared_ptr<Mailbox> mailbox)
    : shared_(std::make_shared<Shared>()) {
    shared_->check = std::move(check);
    shared_->mailbox = std::move(mailbox);
    thread_ = std::thread(loop, shared_, stop_.get_token());
}

CheckWorker::~CheckWorker() {
    stop();
    finish(Millis(0));
}

void CheckWorker::loop(std::shared_ptr<Shared> s, std::stop_token stop) {
    nameThisThread("kelp6-check");
    std::unique_lock lock(s->m);
    for (;;) {
        s->cv.wait(lock, [&] { return s->pending != 0 || stop.stop_requested(); });
        if (stop.stop_requested()) break;
        // Slot emptied and `running` set under one lock, so busy() sees no gap between them.
        const std::uint64_t run = std::exchange(s->pending, 0);
        s->running = true;
        lock.unlock();
        const auto t0 = std::chrono::steady_clock::now();
        Reading r = s->check->measure(stop);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Pushed before `running` clears: a start() made at once on this result can still be
        // refused.
        s->mailbox->push({run, std::move(r), seconds});
        lock.lock();
        s->running = false;
    }
    s->ended = true;
    s->cv.notify_all();
}

bool CheckWorker::start(std::uint64_t run) {
    {
        std::lock_guard lock(shared_->m);
        if (shared_->running || shared_->pending != 0) return false;
        shared_->pending = run;
    }
    shared_->cv.notify_all();
    return true;
}

bool CheckWorker::busy() const {
    std::lock_guard lock(shared_->m);
    return shared_->running || shared_->pending != 0;
}

bool CheckWorker::ended() const {
    std::lock_guard lock(shared_->m);
    return shared_->ended;
}

void CheckWorker::stop() {
    std::lock_guard lock(shared_->m); // so the loop cannot miss the wake-up
    stop_.request_stop();
    shared_->cv.notify_all();
}

bool CheckWorker::finish(Millis grace) {
    // Joined or detached by an earlier call, as when the destructor follows finish().
    if (!thread_.joinable()) return true;
    std::unique_lock lock(shared_->m);
    // With a grace of 0 this only tests `ended`, so even an idle thread not yet out of its loop is
    // detached.
    const bool ended = shared_->cv.wait_for(lock, grace, [&] { return shared_->ended; });
    lock.unlock();
    if (ended) {
        thread_.join();
        return true;
    }
    thread_.detach();
    return false;
}

} // namespace kelp6::health
