#include "service_events.h"

#include "slip/messages.h"

#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace kelp6::service {

ServiceEvents::ServiceEvents(bool wakeOnFirstAnswer)
    : wakeOnFirstAnswer_(wakeOnFirstAnswer), fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ServiceEvents::~ServiceEvents() {
    ::close(fd_);
}

std::deque<ServiceEvents::Event> ServiceEvents::take() {
    std::uint64_t n;
    [[maybe_unused]] ssize_t r = ::read(fd_, &n, sizeof n);
    std::lock_guard lock(m_);
    return std::exchange(events_, {});
}

void ServiceEvents::forwardTo(LinkEventValues* forward) {
    std::lock_guard lock(m_);
    forward_ = forward;
}

void ServiceEvents::told(Event e) {
    bool wakeLoop = true;
    if (e.kind == Event::connected) {
        connectedAt_.store(std::chrono::steady_clock::now());
        answeredThisSession_.store(false);
    } else if (e.kind == Event::report && e.payload[0] == keepAliveLetter) {
        // The one record of it: the metrics and the bus read it from here.
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        lastAnswerUs_.store(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
        answers_.fetch_add(1);
        const bool first = !answeredThisSession_.exchange(true);
        wakeLoop = first && wakeOnFirstAnswer_;
    }
    {
        std::lock_guard lock(m_);
        if (forward_) forward_->told(e);
        if (!wakeLoop) return;
        events_.push_back(std::move(e));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(fd_, &one, sizeof one);
}

} // namespace kelp6::service
