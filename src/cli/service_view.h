#pragma once
// What the link reports, from its worker threads, handed to the feeder service's loop through
// an eventfd the loop polls.
#include "core/view.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>

namespace kelp6::cli {

class ServiceView final : public IgnoringView {
  public:
    struct Event {
        enum Kind { text, report, title, lost, back, cannotConnect } kind;
        std::string value;
        Bytes payload;
    };

    // Keep-alive answers reach the loop only with `countAnswers` (for the metrics), so an idle
    // feeder wakes no more than needed.
    explicit ServiceView(bool countAnswers);
    ~ServiceView() override;
    ServiceView(const ServiceView&) = delete;
    ServiceView& operator=(const ServiceView&) = delete;

    int fd() const { return fd_; }
    std::deque<Event> take();
    // When the last session started (its title was set).
    std::chrono::steady_clock::time_point connectedAt() const { return connectedAt_.load(); }

    void setGridText(const std::string& t) override { push({Event::text, t, {}}); }
    void reportReceived(ByteView p) override;
    void setTitle(const std::string& t) override;
    void linkLost() override { push({Event::lost, {}, {}}); }
    void reconnected(const std::string& n) override { push({Event::back, n, {}}); }
    void showCannotConnect() override { push({Event::cannotConnect, {}, {}}); }

  private:
    void push(Event e);
    const bool countAnswers_;
    const int fd_;
    std::mutex m_;
    std::deque<Event> events_;
    std::atomic<std::chrono::steady_clock::time_point> connectedAt_{};
};

} // namespace kelp6::cli
