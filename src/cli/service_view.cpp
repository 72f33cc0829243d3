/*
 * Queues link callbacks as events for a polling loop, which an eventfd wakes and which collects
 * them with take(). Both sides share the queue under one mutex; the session's start is an atomic
 * read without it.
 */
#include "service_view.h"

#include "slip/messages.h"

#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace kelp6::cli {

ServiceView::ServiceView(bool countAnswers)
    : countAnswers_(countAnswers), fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ServiceView::~ServiceView() {
    ::close(fd_);
}

std::deque<ServiceView::Event> ServiceView::take() {
    std::uint64_t n;
    // The counter is reset before the queue is emptied, so a push in between still wakes the loop.
    [[maybe_unused]] ssize_t r = ::read(fd_, &n, sizeof n);
    std::lock_guard lock(m_);
    return std::exchange(events_, {});
}

void ServiceView::reportReceived(ByteView p) {
    if (p[0] == keepAliveLetter && !countAnswers_) return;
    push({Event::report, {}, Bytes(p.begin(), p.end())});
}

void ServiceView::setTitle(const std::string& t) {
    // Stored before the push, so the time is already set when the loop sees this title.
    if (t == titleConnected) connectedAt_.store(std::chrono::steady_clock::now());
    push({Event::title, t, {}});
}

void ServiceView::push(Event e) {
    {
        std::lock_guard lock(m_);
        events_.push_back(std::move(e));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(fd_, &one, sizeof one);
}

} // namespace kelp6::cli
