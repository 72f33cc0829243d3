/*
 * Turns each link event into one string and keeps them in order, so a test can wait for an event
 * told on another thread and then check sequence and timing. Every callback ends in add(), which
 * stores under the mutex and wakes the waiters; the readers return copies, which later events do
 * not change.
 */
#pragma once
// LinkEvents that records every event with the moment it was told, as short strings:
// "connected:PORT[ SERIAL][ back]", "disconnected:CAUSE[ ERRNO]", "waiting", "report:LETTER",
// "act:on" / "act:off", "refused:TEXT", "withheld:on" / "withheld:off".
#include "core/link_events.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kelp6::test {

class RecordingEvents : public LinkEvents {
  public:
    struct Call {
        std::chrono::steady_clock::time_point at;
        std::string what;
    };

    void connected(const std::string& port, const std::string& serial, bool back) override {
        // Port ttyACM0 with serial 42, come back, gives "connected:ttyACM0 42 back"; an empty
        // serial adds no space.
        add("connected:" + port + (serial.empty() ? "" : " " + serial) + (back ? " back" : ""));
    }
    void disconnected(EndCause cause, int err) override {
        // An err of 0 is left out, so a test compares with the cause alone.
        add(std::string("disconnected:") + endCauseName(cause) +
            (err ? " " + std::to_string(err) : ""));
    }
    void waiting() override { add("waiting"); }
    void report(ByteView payload, std::time_t at) override {
        {
            // The payload is stored before its event is added, so a test that waited for the event
            // finds this report or a newer one in lastReport(). The lock must end before add(),
            // which takes the same non-recursive mutex.
            std::lock_guard lock(m_);
            lastReport_ = {payload.begin(), payload.end()};
            lastReportAt_ = at;
        }
        // The first byte is read unchecked: the payload must not be empty.
        add("report:" + std::string(1, static_cast<char>(payload[0])));
    }
    void activity(bool on) override { add(on ? "act:on" : "act:off"); }
    void commandRefused(const std::string& text) override { add("refused:" + text); }
    void keepAlivesWithheld(bool w) override { add(w ? "withheld:on" : "withheld:off"); }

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
    // Only the events go; lastReport() and lastReportAt() keep their values.
    void clear() {
        std::lock_guard lock(m_);
        calls_.clear();
    }
    // Waits until an event equal to `what` has been recorded.
    bool waitFor(const std::string& what,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::unique_lock lock(m_);
        // Events already recorded count too, so this returns at once for an old one; call clear()
        // first to wait for a new one.
        return cv_.wait_for(lock, timeout, [&] {
            for (const Call& c : calls_)
                if (c.what == what) return true;
            return false;
        });
    }
    // The last "connected:…" or "disconnected:…" event; empty if none.
    std::string lastLink() const {
        std::lock_guard lock(m_);
        for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
            if (it->what.rfind("connected:", 0) == 0 || it->what.rfind("disconnected:", 0) == 0)
                return it->what;
        return {};
    }
    Bytes lastReport() const {
        std::lock_guard lock(m_);
        return lastReport_;
    }
    std::time_t lastReportAt() const {
        std::lock_guard lock(m_);
        return lastReportAt_;
    }

  private:
    void add(std::string what) {
        {
            std::lock_guard lock(m_);
            // The time is taken under the lock, so the order of the list is also the order of the
            // times.
            calls_.push_back({std::chrono::steady_clock::now(), std::move(what)});
        }
        // Notified after the lock is released, so a woken waiter can take the mutex without
        // waiting for this thread.
        cv_.notify_all();
    }
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<Call> calls_;
    Bytes lastReport_;
    std::time_t lastReportAt_ = 0;
};

} // namespace kelp6::test
