#pragma once
// What the link tells, from its worker threads, handed to the feeder service's loop through an
// eventfd the loop polls.
#include "core/link_events.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>

namespace kelp6::cli {

class ServiceEvents final : public LinkEvents {
  public:
    struct Event {
        enum Kind { connected, disconnected, waiting, report, refused, withheld } kind = connected;
        std::string port, serial; // connected
        std::string text;         // refused
        bool flag = false;        // connected: back after a lost link; withheld: held back
        EndCause cause = EndCause::user;
        int err = 0;        // disconnected
        Bytes payload;      // report, letter first
        std::time_t at = 0; // report
    };

    // Keep-alive answers reach the loop only with `countAnswers` (for the metrics), so an idle
    // feeder wakes no more than needed.
    explicit ServiceEvents(bool countAnswers);
    ~ServiceEvents() override;
    ServiceEvents(const ServiceEvents&) = delete;
    ServiceEvents& operator=(const ServiceEvents&) = delete;

    int fd() const { return fd_; }
    std::deque<Event> take();
    // When the last session started.
    std::chrono::steady_clock::time_point connectedAt() const { return connectedAt_.load(); }

    void connected(const std::string& port, const std::string& serial, bool back) override;
    void disconnected(EndCause cause, int err) override;
    void waiting() override;
    void report(ByteView payload, std::time_t at) override;
    void commandRefused(const std::string& text) override;
    void keepAlivesWithheld(bool withheld) override;

  private:
    void push(Event e);
    const bool countAnswers_;
    const int fd_;
    std::mutex m_;
    std::deque<Event> events_;
    std::atomic<std::chrono::steady_clock::time_point> connectedAt_{};
};

} // namespace kelp6::cli
