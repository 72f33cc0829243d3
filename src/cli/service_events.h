#pragma once
// What the link tells, from its worker threads, handed to the feeder service's loop through an
// eventfd the loop polls, and to whoever forwards them (the bus) as they happen.
//
// Keep-alive answers come every few seconds and change nothing but two figures, so they are
// counted here and do not wake the loop, which reads the figures when it writes the metrics; only
// the first answer of a session reaches it, since that one changes what the metrics tell.
#include "core/link_events.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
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
        int err = 0;            // disconnected
        Bytes payload;          // report, letter first
        std::time_t at = 0;     // report
        std::uint64_t atUs = 0; // a keep-alive answer: Unix time in microseconds
    };

    // The first keep-alive answer of a session reaches the loop only with `wakeOnFirstAnswer`
    // (it is there to write the metrics).
    explicit ServiceEvents(bool wakeOnFirstAnswer);
    ~ServiceEvents() override;
    ServiceEvents(const ServiceEvents&) = delete;
    ServiceEvents& operator=(const ServiceEvents&) = delete;

    int fd() const { return fd_; }
    std::deque<Event> take();
    // Every event, keep-alive answers included, is also handed to `forward` on the thread that
    // tells it, in order. Set before the link starts.
    void forwardTo(std::function<void(const Event&)> forward);
    // Keep-alive answers since the start, and the Unix time in microseconds of the last (0: none).
    unsigned long long answers() const { return answers_.load(); }
    std::uint64_t lastAnswerUs() const { return lastAnswerUs_.load(); }
    // When the last session started.
    std::chrono::steady_clock::time_point connectedAt() const { return connectedAt_.load(); }

    void connected(const std::string& port, const std::string& serial, bool back) override;
    void disconnected(EndCause cause, int err) override;
    void waiting() override;
    void report(ByteView payload, std::time_t at) override;
    void commandRefused(const std::string& text) override;
    void keepAlivesWithheld(bool withheld) override;

  private:
    void push(Event e, bool wakeLoop = true);
    const bool wakeOnFirstAnswer_;
    const int fd_;
    std::mutex m_;
    std::deque<Event> events_;
    std::function<void(const Event&)> forward_;
    std::atomic<unsigned long long> answers_{0};
    std::atomic<std::uint64_t> lastAnswerUs_{0};
    std::atomic<bool> answeredThisSession_{false};
    std::atomic<std::chrono::steady_clock::time_point> connectedAt_{};
};

} // namespace kelp6::cli
