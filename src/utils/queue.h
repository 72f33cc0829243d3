#pragma once
// Queue<T>: items handed from any number of threads to one consumer, in the order they were
// pushed. A push never waits for the consumer: it appends under the queue's lock and returns,
// or refuses the item when the queue is closed or already holds as many as the push's limit.
//
// The consumer takes items in one of two ways:
//  - it blocks in wait() or take(), which end when an item waits, the stop token fires, the
//    deadline passes or the queue is closed;
//  - or it polls fd() beside its other descriptors: an eventfd, made only when the queue is
//    built with `withFd`, that is readable exactly while items wait (and, once the queue is
//    closed, for good, so that the loop learns of it), and drains them with takeAll().
// An item that waits is taken even when the stop token has fired, as
// std::condition_variable_any's wait does; a consumer that must drop what is left when it
// stops checks its token itself.
//
// Use Queue when the sender must go on at once (a link thread telling an event, a loop posting
// a call to the bus thread, a command queued for the port) and the consumer works through the
// backlog in order. Use Chan (utils/chan.h) instead when the sender must know that the item was
// taken before it goes on, or when a receiver waits on two sources at once with select: a Chan
// holds one item and its send waits for the receiver.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace kelp6 {

template <class T> class Queue {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

    explicit Queue(bool withFd = false)
        : fd_(withFd ? ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1) {}
    ~Queue() {
        if (fd_ >= 0) ::close(fd_);
    }
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // The eventfd to poll for POLLIN; -1 unless the queue was built with `withFd`.
    int fd() const { return fd_; }

    // Appends `item`; false, with the item dropped, when the queue is closed or `limit` items
    // wait already.
    bool push(T item, std::size_t limit = unlimited) {
        return pushOrMerge(std::move(item), limit, [](std::deque<T>&, T&) { return false; });
    }

    // As push, but `merge(waiting, item)` runs first under the queue's lock with the items still
    // waiting, oldest first; when it returns true it has folded `item` into one of them, and
    // nothing is appended. The consumer never sees an item while it is being merged into.
    template <class Merge> bool pushOrMerge(T item, std::size_t limit, Merge merge) {
        {
            std::lock_guard lock(m_);
            if (closed_) return false;
            if (!merge(items_, item)) {
                if (items_.size() >= limit) return false;
                items_.push_back(std::move(item));
            }
            showLocked();
        }
        cv_.notify_all();
        return true;
    }

    // Everything that waits, oldest first, without waiting.
    std::deque<T> takeAll() {
        std::lock_guard lock(m_);
        std::deque<T> out = std::exchange(items_, {});
        showLocked();
        return out;
    }

    // Waits until an item waits (true), or until the stop token fires, `deadline` passes or the
    // queue is closed with nothing waiting (false).
    bool wait(std::stop_token st = {}, Clock::time_point deadline = Clock::time_point::max()) {
        std::unique_lock lock(m_);
        return waitLocked(lock, st, deadline);
    }

    // Waits as wait() does, then takes the oldest item; nullopt when none waits.
    std::optional<T> take(std::stop_token st = {},
                          Clock::time_point deadline = Clock::time_point::max()) {
        std::unique_lock lock(m_);
        if (!waitLocked(lock, st, deadline)) return std::nullopt;
        std::optional<T> out(std::move(items_.front()));
        items_.pop_front();
        showLocked();
        return out;
    }

    // Takes no more items: every later push is refused and a waiting consumer wakes. What waits
    // already can still be taken.
    void close() {
        {
            std::lock_guard lock(m_);
            closed_ = true;
            showLocked();
        }
        cv_.notify_all();
    }

    std::size_t size() const {
        std::lock_guard lock(m_);
        return items_.size();
    }

  private:
    bool waitLocked(std::unique_lock<std::mutex>& lock, std::stop_token st,
                    Clock::time_point deadline) {
        const auto ready = [&] { return !items_.empty() || closed_; };
        if (deadline == Clock::time_point::max())
            cv_.wait(lock, st, ready);
        else
            cv_.wait_until(lock, st, deadline, ready);
        return !items_.empty();
    }

    // Keeps the eventfd readable exactly while items wait or the queue is closed: it is written
    // and read only here, under the lock, as that changes.
    void showLocked() {
        if (fd_ < 0) return;
        const bool show = closed_ || !items_.empty();
        if (show == shown_) return;
        std::uint64_t n = 1;
        [[maybe_unused]] const ssize_t r =
            show ? ::write(fd_, &n, sizeof n) : ::read(fd_, &n, sizeof n);
        shown_ = show;
    }

    const int fd_;
    mutable std::mutex m_;
    std::condition_variable_any cv_;
    std::deque<T> items_;
    bool closed_ = false;
    bool shown_ = false; // the eventfd is readable
};

} // namespace kelp6
