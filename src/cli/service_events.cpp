/*
 * Turns the link's callbacks into event records, gives each to the optional forwarder and queues
 * them for a polling loop, apart from keep-alive answers that need not wake it. The callbacks end
 * in push(), which forwards and queues under one mutex and then writes the eventfd; take() clears
 * both on the loop's side. The answer figures and the session start are atomics, read without that
 * mutex.
 */
#include "service_events.h"

#include "slip/messages.h"

#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace kelp6::cli {

ServiceEvents::ServiceEvents(bool wakeOnFirstAnswer)
    : wakeOnFirstAnswer_(wakeOnFirstAnswer), fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ServiceEvents::~ServiceEvents() {
    ::close(fd_);
}

std::deque<ServiceEvents::Event> ServiceEvents::take() {
    std::uint64_t n;
    // Reset before the queue is emptied: an event pushed in between leaves the fd readable, at
    // worst for one empty take(). The other way round, its wake-up could be cleared while it stays
    // queued.
    [[maybe_unused]] ssize_t r = ::read(fd_, &n, sizeof n);
    std::lock_guard lock(m_);
    return std::exchange(events_, {});
}

void ServiceEvents::forwardTo(std::function<void(const Event&)> forward) {
    std::lock_guard lock(m_);
    forward_ = std::move(forward);
}

void ServiceEvents::connected(const std::string& port, const std::string& serial, bool back) {
    connectedAt_.store(std::chrono::steady_clock::now());
    answeredThisSession_.store(false);
    Event e;
    e.kind = Event::connected;
    e.port = port;
    e.serial = serial;
    e.flag = back;
    push(std::move(e));
}

void ServiceEvents::disconnected(EndCause cause, int err) {
    Event e;
    e.kind = Event::disconnected;
    e.cause = cause;
    e.err = err;
    push(std::move(e));
}

void ServiceEvents::waiting() {
    Event e;
    e.kind = Event::waiting;
    push(std::move(e));
}

void ServiceEvents::report(ByteView p, std::time_t at) {
    Event e;
    e.kind = Event::report;
    e.payload.assign(p.begin(), p.end());
    e.at = at;
    if (p[0] != keepAliveLetter) return push(std::move(e));
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    e.atUs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now).count());
    lastAnswerUs_.store(e.atUs); // the metrics and the bus tell the same moment
    answers_.fetch_add(1);
    // exchange() returns the old value, so only the first answer after connected() cleared the
    // flag counts as first.
    const bool first = !answeredThisSession_.exchange(true);
    push(std::move(e), first && wakeOnFirstAnswer_);
}

void ServiceEvents::commandRefused(const std::string& text) {
    Event e;
    e.kind = Event::refused;
    e.text = text;
    push(std::move(e));
}

void ServiceEvents::keepAlivesWithheld(bool withheld) {
    Event e;
    e.kind = Event::withheld;
    e.flag = withheld;
    push(std::move(e));
}

void ServiceEvents::push(Event e, bool wakeLoop) {
    {
        std::lock_guard lock(m_);
        // Called with the mutex held, which keeps forwarding in queue order. The forwarder must
        // not call back into this object's callbacks or take(), which would deadlock, and a slow
        // one delays both.
        if (forward_) forward_(e);
        if (!wakeLoop) return;
        events_.push_back(std::move(e));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(fd_, &one, sizeof one);
}

} // namespace kelp6::cli
