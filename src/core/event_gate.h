#pragma once
// The one way a link's threads reach its front-end. Events are told one at a time under the
// gate's lock, in the order they take it, and a sequence told through with() is never split by
// another thread's event: a front-end that queues them (the window) applies them in that order.
// It also counts the reports of each letter, so that a thread can wait for a command's answer.
#include "core/link_events.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kelp6 {

class EventGate final : public LinkEvents {
  public:
    explicit EventGate(LinkEvents& inner) : inner_(inner) {}

    // Runs f(events) under the lock.
    template <class F> void with(F f) {
        std::lock_guard lock(m_);
        f(inner_);
    }

    void connected(const std::string& port, const std::string& serial, bool back) override {
        with([&](LinkEvents& e) { e.connected(port, serial, back); });
    }
    void disconnected(EndCause cause, int err) override {
        with([&](LinkEvents& e) { e.disconnected(cause, err); });
    }
    void waiting() override {
        with([&](LinkEvents& e) { e.waiting(); });
    }
    void report(ByteView payload, std::time_t at) override {
        with([&](LinkEvents& e) {
            e.report(payload, at);
            if (!payload.empty()) ++reports_[payload[0]];
            answered_.notify_all();
        });
    }
    // Reports of `letter` told so far.
    std::uint64_t reportsOf(std::uint8_t letter) {
        std::lock_guard lock(m_);
        return reports_[letter];
    }
    // Waits until more than `seen` reports of `letter` were told, or until `deadline`; true when
    // they were.
    bool waitForReport(std::uint8_t letter, std::uint64_t seen,
                       std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(m_);
        return answered_.wait_until(lock, deadline, [&] { return reports_[letter] > seen; });
    }
    void activity(bool on) override {
        with([&](LinkEvents& e) { e.activity(on); });
    }
    void commandRefused(const std::string& text) override {
        with([&](LinkEvents& e) { e.commandRefused(text); });
    }
    void keepAlivesWithheld(bool withheld) override {
        with([&](LinkEvents& e) { e.keepAlivesWithheld(withheld); });
    }

  private:
    std::mutex m_;
    std::condition_variable answered_;
    std::array<std::uint64_t, 256> reports_{};
    LinkEvents& inner_;
};

} // namespace kelp6
