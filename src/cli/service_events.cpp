#include "service_events.h"

#include "slip/messages.h"

#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace kelp6::cli {

ServiceEvents::ServiceEvents(bool countAnswers)
    : countAnswers_(countAnswers), fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ServiceEvents::~ServiceEvents() {
    ::close(fd_);
}

std::deque<ServiceEvents::Event> ServiceEvents::take() {
    std::uint64_t n;
    [[maybe_unused]] ssize_t r = ::read(fd_, &n, sizeof n);
    std::lock_guard lock(m_);
    return std::exchange(events_, {});
}

void ServiceEvents::connected(const std::string& port, const std::string& serial, bool back) {
    connectedAt_.store(std::chrono::steady_clock::now());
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
    if (p[0] == keepAliveLetter && !countAnswers_) return;
    Event e;
    e.kind = Event::report;
    e.payload.assign(p.begin(), p.end());
    e.at = at;
    push(std::move(e));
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

void ServiceEvents::push(Event e) {
    {
        std::lock_guard lock(m_);
        events_.push_back(std::move(e));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(fd_, &one, sizeof one);
}

} // namespace kelp6::cli
