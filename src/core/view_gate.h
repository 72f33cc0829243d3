#pragma once
// The one way a link's threads reach its view. Calls are made one at a time under the gate's
// lock, in the order they take it, and a sequence of calls made through with() is never split
// by another thread's call: a view that queues its calls (the window) applies them in that order.
#include "core/view.h"

#include <mutex>

namespace kelp6 {

class ViewGate final : public View {
  public:
    explicit ViewGate(View& inner) : inner_(inner) {}

    // Runs f(view) under the lock.
    template <class F> void with(F f) {
        std::lock_guard lock(m_);
        f(inner_);
    }

    void setGridText(const std::string& t) override {
        with([&](View& v) { v.setGridText(t); });
    }
    void setActivity(bool on) override {
        with([&](View& v) { v.setActivity(on); });
    }
    void setActivityEnabled(bool on) override {
        with([&](View& v) { v.setActivityEnabled(on); });
    }
    void setMenuEnabled(bool on) override {
        with([&](View& v) { v.setMenuEnabled(on); });
    }
    void setTitle(const std::string& t) override {
        with([&](View& v) { v.setTitle(t); });
    }
    void setConnectIcon(bool session) override {
        with([&](View& v) { v.setConnectIcon(session); });
    }
    void showCannotConnect() override {
        with([&](View& v) { v.showCannotConnect(); });
    }
    void savePort(const std::string& name, const std::string& serial) override {
        with([&](View& v) { v.savePort(name, serial); });
    }
    void reportReceived(ByteView payload) override {
        with([&](View& v) { v.reportReceived(payload); });
    }
    void linkLost() override {
        with([&](View& v) { v.linkLost(); });
    }
    void reconnected(const std::string& name) override {
        with([&](View& v) { v.reconnected(name); });
    }
    void commandRefused(const std::string& text) override {
        with([&](View& v) { v.commandRefused(text); });
    }

  private:
    std::mutex m_;
    View& inner_;
};

} // namespace kelp6
