// The parts of the simulated KELP-6 beyond a pseudo-terminal: serving an existing tty, the
// event log kept in a file, the reset relay and the device's clock.
#include "sim.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace kelp6::sim {

bool SimDevice::openTty(Line& line, std::string& err) {
    const int fd = ::open(ttyPath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        err = ttyPath_ + ": " + std::strerror(errno);
        return false;
    }
    // Raw bytes both ways: no echo, no line editing, no translation, no flow control.
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        err = ttyPath_ + ": not a terminal: " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        err = ttyPath_ + ": cannot set raw mode: " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    line.master = fd;
    line.name = ttyPath_;
    return true;
}

namespace {

std::string seconds(std::chrono::nanoseconds t, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, std::chrono::duration<double>(t).count());
    return text;
}

} // namespace

// Whether the tty opened takes bytes (its host is back); one hung up again is closed, to be
// opened anew.
bool SimDevice::takesBytes(Line& line) {
    if (line.master < 0) return false;
    pollfd p{line.master, POLLOUT, 0};
    ::poll(&p, 1, 0);
    if (p.revents & (POLLHUP | POLLERR)) {
        ::close(line.master);
        line.master = -1;
        return false;
    }
    return p.revents & POLLOUT;
}

// After a hang-up: closes the dead line and opens the tty again, trying five times a second
// until it opens or the device stops. A gadget's tty opens while its USB host is gone too, but
// takes no bytes until the host is back (no room to write, so no POLLOUT): the line is back
// once the tty opened takes bytes. A line gone for powerLossAfter_ is a power loss, which
// disarms the relay then, back or not; a line back sooner was a bus reset, which leaves the
// relay and its deadline as they were. False when the device stopped.
bool SimDevice::reopenTty(std::stop_token st, int& master) {
    using namespace std::chrono;
    int wake;
    milliseconds lossAfter;
    {
        std::lock_guard writing(writeMutex_);
        std::lock_guard lock(m_);
        if (master_ >= 0) ::close(master_);
        master_ = -1;
        wake = wake_;
        lossAfter = powerLossAfter_;
    }
    const nanoseconds goneAt = sinceBoot();
    bool powerLost = false;
    const auto losePower = [&] {
        powerLost = true;
        bool wasArmed;
        {
            std::lock_guard lock(m_);
            wasArmed = relay_ && relay_->armed();
            if (relay_) relay_->disarm();
        }
        notice("line gone for " + seconds(lossAfter, "%g") + " s: power lost" +
               (wasArmed ? ", relay disarmed" : ""));
    };
    Line line; // the tty opened again, its host not back yet
    while (!st.stop_requested()) {
        std::string err; // the tty is missing while its gadget is gone: not worth a word
        if (line.master < 0) openTty(line, err);
        const bool back = takesBytes(line);
        const nanoseconds away = sinceBoot() - goneAt;
        if (!powerLost && away >= lossAfter) losePower();
        if (back) {
            bool armed;
            {
                std::lock_guard lock(m_);
                master_ = master = line.master;
                armed = relay_ && relay_->armed();
            }
            const std::string text = "line back after " + seconds(away, "%.1f") + " s";
            notice(powerLost || !armed ? text : text + ": kept the relay armed");
            return true;
        }
        // Waits for the host on the tty opened, or tries to open it again in 200 ms; sooner
        // when the power is lost before then.
        int wait = line.master >= 0 ? -1 : 200;
        if (!powerLost) {
            const auto left =
                static_cast<int>(std::chrono::ceil<milliseconds>(lossAfter - away).count());
            wait = wait < 0 ? left : std::min(wait, left);
        }
        pollfd fds[2] = {{wake, POLLIN, 0}, {line.master, POLLOUT, 0}};
        if (::poll(fds, line.master >= 0 ? 2 : 1, wait) > 0 && fds[0].revents) {
            std::uint64_t v; // (a stop, or reading resumed: run() looks again once the line is up)
            [[maybe_unused]] ssize_t r = ::read(wake, &v, sizeof v);
        }
    }
    if (line.master >= 0) ::close(line.master);
    return false;
}

bool SimDevice::useLogFile(const std::string& path) {
    EventLog log = EventLog::fromFile(path);
    if (!log.ok()) {
        error_ = log.error();
        return false;
    }
    std::lock_guard lock(m_);
    log_ = std::move(log);
    return true;
}

std::vector<logType> SimDevice::log() const {
    std::lock_guard lock(m_);
    return log_.records();
}

void SimDevice::setRelay(std::chrono::milliseconds after, std::function<void()> action) {
    auto relay =
        std::make_unique<Relay>(after, [this, action = std::move(action)] { relayFired(action); });
    {
        std::lock_guard lock(m_);
        std::swap(relay_, relay);
    }
    // The old relay (if any) ends here, outside the lock its firing takes.
}

bool SimDevice::relayArmed() const {
    std::lock_guard lock(m_);
    return relay_ && relay_->armed();
}

void SimDevice::setObserver(std::function<void(const Received&)> observer) {
    std::lock_guard lock(m_);
    observer_ = std::move(observer);
}

void SimDevice::setPowerLossAfter(std::chrono::milliseconds after) {
    std::lock_guard lock(m_);
    powerLossAfter_ = after;
}

void SimDevice::setNotices(std::function<void(const std::string&)> notices) {
    std::lock_guard lock(m_);
    notices_ = std::move(notices);
}

void SimDevice::notice(const std::string& line) const {
    std::function<void(const std::string&)> notices;
    {
        std::lock_guard lock(m_);
        notices = notices_;
    }
    if (notices)
        notices(line);
    else
        std::fprintf(stderr, "kelp6-sim: %s\n", line.c_str());
}

std::uint32_t SimDevice::deviceNow() const {
    std::lock_guard lock(m_);
    if (!clock_) return static_cast<std::uint32_t>(std::time(nullptr));
    const auto since = sinceBoot() - clockAt_;
    return *clock_ + static_cast<std::uint32_t>(
                         std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The relay fired: the device logs the reset first (its log outlives what follows), then resets.
void SimDevice::relayFired(const std::function<void()>& action) {
    const logType reset{deviceNow(), 0};
    {
        std::lock_guard lock(m_);
        if (!log_.append(reset))
            std::fprintf(stderr, "kelp6-sim: event log: %s\n", log_.error().c_str());
    }
    if (action) action();
}

} // namespace kelp6::sim
