#pragma once
// What the link tells, from its worker threads, handed to the feeder service's loop through a
// Queue whose eventfd the loop polls, and to whoever forwards them (the bus) as they happen.
//
// Keep-alive answers come every few seconds and change nothing but two figures, so they are
// counted here and do not wake the loop, which reads the figures when it writes the metrics; only
// the first answer of a session reaches it, since that one changes what the metrics tell.
#include "core/link_events.h"
#include "utils/queue.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>

namespace kelp6::service {

class ServiceEvents final : public LinkEventValues {
  public:
    using Event = LinkEvent;

    // The first keep-alive answer of a session reaches the loop only with `wakeOnFirstAnswer`
    // (it is there to write the metrics).
    explicit ServiceEvents(bool wakeOnFirstAnswer);
    ServiceEvents(const ServiceEvents&) = delete;
    ServiceEvents& operator=(const ServiceEvents&) = delete;

    // Readable while events wait for the loop; take() drains them.
    int fd() const { return events_.fd(); }
    std::deque<Event> take() { return events_.takeAll(); }
    // Every event, keep-alive answers included, is also told to `forward` (the bus) on the thread
    // that tells it, in order. Set before the link starts; nullptr stops it.
    void forwardTo(LinkEventValues* forward);
    // Keep-alive answers since the start, and the Unix time in microseconds of the last (0: none).
    unsigned long long answers() const { return answers_.load(); }
    std::uint64_t lastAnswerUs() const { return lastAnswerUs_.load(); }
    // When the last session started.
    std::chrono::steady_clock::time_point connectedAt() const { return connectedAt_.load(); }

    void told(Event e) override;

  private:
    const bool wakeOnFirstAnswer_;
    // Held while an event is forwarded and queued, so both see the link's events in one order.
    std::mutex forwardM_;
    LinkEventValues* forward_ = nullptr; // guarded by forwardM_
    Queue<Event> events_{true};          // with an eventfd, for the loop's poll
    std::atomic<unsigned long long> answers_{0};
    std::atomic<std::uint64_t> lastAnswerUs_{0};
    std::atomic<bool> answeredThisSession_{false};
    std::atomic<std::chrono::steady_clock::time_point> connectedAt_{};
};

} // namespace kelp6::service
