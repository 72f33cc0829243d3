#include "relay.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>

namespace kelp6::sim {

std::chrono::nanoseconds sinceBoot() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

Relay::Relay(std::chrono::milliseconds after, std::function<void()> fire)
    : after_(after), fire_(std::move(fire)) {
    timer_ = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timer_ < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0) {
        const int err = errno;
        ::close(timer_);
        throw std::system_error(err, std::generic_category(), "eventfd");
    }
    thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(timer_);
    ::close(stop_);
}

// Sets the timerfd to expire at `at` on CLOCK_BOOTTIME, or stops it. Setting it also clears an
// expiry not read yet, so a keep-alive or a disarm always wins over a firing not yet handled.
void Relay::setTimer(std::optional<std::chrono::nanoseconds> at) {
    itimerspec deadline{};
    if (at) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*at);
        deadline.it_value.tv_sec = static_cast<time_t>(secs.count());
        deadline.it_value.tv_nsec = static_cast<long>((*at - secs).count());
        if (deadline.it_value.tv_sec == 0 && deadline.it_value.tv_nsec == 0)
            deadline.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(timer_, at ? TFD_TIMER_ABSTIME : 0, &deadline, nullptr);
}

void Relay::keepAlive() {
    std::lock_guard lock(m_);
    deadline_ = sinceBoot() + after_;
    setTimer(deadline_);
}

void Relay::disarm() {
    std::lock_guard lock(m_);
    deadline_.reset();
    setTimer(std::nullopt);
}

bool Relay::armed() const {
    std::lock_guard lock(m_);
    return deadline_.has_value();
}

void Relay::run() {
    for (;;) {
        pollfd fds[2] = {{timer_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        {
            std::lock_guard lock(m_);
            // Nothing to read when a keep-alive or a disarm came in between: no firing then.
            std::uint64_t expiries = 0;
            if (::read(timer_, &expiries, sizeof expiries) != sizeof expiries || expiries == 0)
                continue;
            if (!deadline_ || sinceBoot() < *deadline_) continue;
            deadline_.reset();
        }
        fire_();
    }
}

} // namespace kelp6::sim
