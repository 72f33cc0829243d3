/*
 * Writes each call on the view down as a short string with its time, so a test can follow what a
 * user would have been shown. All overrides go through add(), which appends under the mutex and
 * wakes waitFor(); calls() and whats() return snapshots that stay valid while other threads go on
 * calling.
 */
#pragma once
// A View that records every call with the moment it was made.
#include "core/view.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kelp6::test {

class RecordingView : public View {
  public:
    struct Call {
        // From the steady clock, so the gap between two calls is not disturbed by a change of the
        // system time.
        std::chrono::steady_clock::time_point at;
        std::string what;
    };

    void setGridText(const std::string& text) override { add("grid:" + text); }
    void setActivity(bool checked) override { add(checked ? "act:checked" : "act:unchecked"); }
    void setActivityEnabled(bool on) override { add(on ? "btnAct:on" : "btnAct:off"); }
    void setMenuEnabled(bool on) override { add(on ? "menuBtn:on" : "menuBtn:off"); }
    void setTitle(const std::string& title) override { add("title:" + title); }
    void setConnectIcon(bool session) override { add(session ? "icon:cancel" : "icon:confirm"); }
    void showCannotConnect() override { add("dialog"); }
    void savePort(const std::string& name, const std::string& serial) override {
        // Name ttyACM0 with serial 42 gives "savePort:ttyACM0 42"; without a serial nothing
        // follows the name.
        add("savePort:" + name + (serial.empty() ? "" : " " + serial));
    }
    void linkLost() override { add("linkLost"); }
    void reconnected(const std::string& name) override { add("reconnected:" + name); }

    std::vector<Call> calls() const {
        std::lock_guard lock(m_);
        return calls_;
    }
    std::vector<std::string> whats() const {
        std::vector<std::string> out;
        for (const Call& c : calls())
            out.push_back(c.what);
        return out;
    }
    // Makes a following waitFor() see only calls made from here on.
    void clear() {
        std::lock_guard lock(m_);
        calls_.clear();
    }
    // Waits until a call equal to `what` has been recorded.
    bool waitFor(const std::string& what,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::unique_lock lock(m_);
        // The whole record is searched before the first sleep and after each wake-up, so a call
        // made before the wait is not missed.
        return cv_.wait_for(lock, timeout, [&] {
            for (const Call& c : calls_)
                if (c.what == what) return true;
            return false;
        });
    }
    std::string lastTitle() const {
        std::lock_guard lock(m_);
        // Searched from the newest; substr(6) cuts "title:", so "title:Kelp" gives "Kelp".
        for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
            if (it->what.rfind("title:", 0) == 0) return it->what.substr(6);
        // The same result as for a title set to empty text; whats() tells the two apart.
        return {};
    }

  private:
    void add(std::string what) {
        {
            std::lock_guard lock(m_);
            calls_.push_back({std::chrono::steady_clock::now(), std::move(what)});
        }
        // All waiters are woken, since each may be looking for a different string.
        cv_.notify_all();
    }
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<Call> calls_;
};

} // namespace kelp6::test
