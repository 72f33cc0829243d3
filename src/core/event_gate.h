#pragma once
// The one way a link's threads reach its front-end. Events are told one at a time under the
// gate's lock, in the order they take it, and a sequence told through with() is never split by
// another thread's event: a front-end that queues them (the window) applies them in that order.
#include "core/link_events.h"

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
        with([&](LinkEvents& e) { e.report(payload, at); });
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
    LinkEvents& inner_;
};

} // namespace kelp6
