#pragma once
// Rendezvous hand-over between threads.
//
// Chan<T>::send returns true only once a receiver has taken the item; it returns false, with
// the item withdrawn, when the receiving side was closed (the receiver has stopped) or the
// sender's stop token fired first. A receiver takes one item with recv, waits on two channels
// at once with select (taking either one, at random with equal odds, when both are ready), or
// waits for an item until a deadline with recvUntil.
//
// Use Chan when the sender must know that the item was taken before it goes on (the decoder
// hands the reader one frame at a time, and the link's threads end on their quit channels), or
// when a receiver waits on two sources at once. Where the sender must go on at once and the
// consumer works through a backlog in order, blocking or polling a descriptor, use Queue
// (utils/queue.h) instead.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <vector>

namespace kelp6 {

struct Unit {};

// Waits up to about 20 microseconds for `pred` before the caller blocks: when frames follow each
// other closely, the other thread usually answers within that time and the hand-over costs no
// sleep and wake-up. Never longer, so an idle thread does not burn the CPU.
template <class Pred> bool spinBriefly(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    for (unsigned i = 0;; ++i) {
        if (pred()) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if ((i & 63u) == 63u && std::chrono::steady_clock::now() > until) return false;
    }
}

// Wakes a receiver that waits on several channels.
class Waiter {
  public:
    void notify() {
        {
            std::lock_guard lock(m_);
            signalled_ = true;
        }
        cv_.notify_all();
    }
    void reset() {
        std::lock_guard lock(m_);
        signalled_ = false;
    }
    // False when the stop token fired.
    bool wait(std::stop_token st) {
        std::unique_lock lock(m_);
        return cv_.wait(lock, st, [&] { return signalled_; });
    }

  private:
    std::mutex m_;
    std::condition_variable_any cv_;
    bool signalled_ = false;
};

inline bool coinFlip() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return (rng() & 1u) != 0;
}

template <class T> class Chan {
  public:
    Chan() = default;
    Chan(const Chan&) = delete;
    Chan& operator=(const Chan&) = delete;

    bool send(T v, std::stop_token st = {}) {
        std::unique_lock lock(m_);
        if (!cv_.wait(lock, st, [&] { return closed_ || !offered_; }) || closed_) return false;
        item_ = std::move(v);
        setOffered(true);
        const std::uint64_t ticket = ++offeredSeq_;
        for (Waiter* w : waiters_)
            w->notify();
        cv_.notify_all();
        lock.unlock();
        spinBriefly([&] { return takenAtomic_.load(std::memory_order_acquire) >= ticket; });
        lock.lock();
        cv_.wait(lock, st, [&] { return takenSeq_ >= ticket || closed_; });
        if (takenSeq_ >= ticket) return true;
        // Abandoned: withdraw the offer so the item never reaches anyone.
        if (offered_ && offeredSeq_ == ticket) {
            setOffered(false);
            item_.reset();
            cv_.notify_all();
        }
        return false;
    }

    // Takes the offered item, if any, without waiting.
    std::optional<T> tryRecv() {
        std::lock_guard lock(m_);
        return takeLocked();
    }

    // Waits for an item; nullopt when the stop token fired or the channel was closed.
    std::optional<T> recv(std::stop_token st = {}) {
        std::unique_lock lock(m_);
        cv_.wait(lock, st, [&] { return offered_ || closed_; });
        return takeLocked();
    }

    enum class Wait { item, timeout, stopped };
    // Waits for an item until `deadline`. An item already offered is taken even when the
    // deadline has passed too.
    template <class Clock, class Dur>
    Wait recvUntil(std::chrono::time_point<Clock, Dur> deadline, std::stop_token st,
                   std::optional<T>& out) {
        std::unique_lock lock(m_);
        cv_.wait_until(lock, st, deadline, [&] { return offered_; });
        if (st.stop_requested()) return Wait::stopped;
        if (offered_) {
            out = takeLocked();
            return Wait::item;
        }
        return Wait::timeout;
    }

    bool ready() {
        std::lock_guard lock(m_);
        return offered_;
    }
    // A lock-free look at whether an item is offered; ready() or a receive confirms it.
    bool peek() const { return offeredAtomic_.load(std::memory_order_acquire); }

    // The receiver has stopped: every waiting and later send returns false.
    void close() {
        std::lock_guard lock(m_);
        closed_ = true;
        cv_.notify_all();
    }

    void addWaiter(Waiter* w) {
        std::lock_guard lock(m_);
        waiters_.push_back(w);
    }
    void removeWaiter(Waiter* w) {
        std::lock_guard lock(m_);
        std::erase(waiters_, w);
    }

  private:
    std::optional<T> takeLocked() {
        if (!offered_) return std::nullopt;
        std::optional<T> v = std::move(item_);
        item_.reset();
        setOffered(false);
        takenSeq_ = offeredSeq_;
        takenAtomic_.store(takenSeq_, std::memory_order_release);
        cv_.notify_all();
        return v;
    }

    void setOffered(bool on) {
        offered_ = on;
        offeredAtomic_.store(on, std::memory_order_release);
    }

    std::mutex m_;
    std::condition_variable_any cv_;
    std::optional<T> item_;
    bool offered_ = false;
    bool closed_ = false;
    std::uint64_t offeredSeq_ = 0;
    std::uint64_t takenSeq_ = 0;
    std::vector<Waiter*> waiters_;
    std::atomic<bool> offeredAtomic_{false};
    std::atomic<std::uint64_t> takenAtomic_{0};
};

// Waits on two channels and takes one item. Returns 0 (item in outA), 1 (item in outB) or -1
// when the stop token fired.
template <class A, class B>
int select(Chan<A>& a, std::optional<A>& outA, Chan<B>& b, std::optional<B>& outB,
           std::stop_token st = {}) {
    Waiter w;
    a.addWaiter(&w);
    b.addWaiter(&w);
    struct Unregister {
        Chan<A>& a;
        Chan<B>& b;
        Waiter* w;
        ~Unregister() {
            a.removeWaiter(w);
            b.removeWaiter(w);
        }
    } unregister{a, b, &w};
    for (;;) {
        w.reset();
        const bool ra = a.ready();
        const bool rb = b.ready();
        if (ra || rb) {
            const bool aFirst = ra && rb ? coinFlip() : ra;
            for (int k = 0; k < 2; ++k) {
                if (aFirst == (k == 0)) {
                    if ((outA = a.tryRecv())) return 0;
                } else {
                    if ((outB = b.tryRecv())) return 1;
                }
            }
            continue;
        }
        if (spinBriefly([&] { return a.peek() || b.peek(); })) continue;
        if (!w.wait(st)) return -1;
    }
}

} // namespace kelp6
