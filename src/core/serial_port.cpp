/*
 * Opens and sets up a serial line, then wraps its descriptor in a handle that one thread can read
 * while others write or close it. Waiting I/O sits in poll() beside eventfds: close() signals one
 * that wakes reads and writes, cancelWrites() another that wakes writes alone. One mutex guards
 * the flags, the tickets and the count of threads inside, but is not held during the I/O itself. A
 * thread is counted in before it touches the descriptor and out afterwards, and close() frees the
 * descriptors once that count is zero.
 */
#include "core/serial_port.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace kelp6 {
namespace {

std::string errnoText(int err) {
    return std::strerror(err);
}

} // namespace

PosixPort::PosixPort(int fd, int wakeFd, int cancelFd, std::chrono::milliseconds writeTimeout)
    : fd_(fd), wakeFd_(wakeFd), cancelFd_(cancelFd), writeTimeout_(writeTimeout) {}

PosixPort::~PosixPort() {
    close();
}

// The closed check and the count share one lock, so close() either sees this user and waits for
// it, or has already turned it away. Each true result needs one leave().
bool PosixPort::enter() {
    std::lock_guard lock(m_);
    if (closed_) return false;
    ++users_;
    return true;
}

void PosixPort::leave() {
    std::lock_guard lock(m_);
    if (--users_ == 0) idle_.notify_all();
}

void PosixPort::close() {
    std::unique_lock lock(m_);
    if (closed_) {
        // A second close waits for the first to finish releasing, then does nothing.
        idle_.wait(lock, [&] { return released_; });
        return;
    }
    closed_ = true;
    // Threads still queued for a write turn give up on this flag; they are not in users_ yet, so
    // the wait below does not cover them.
    writesCancelled_ = true;
    turn_.notify_all();
    const std::uint64_t one = 1;
    // Nothing reads the eventfd back, so it stays readable and also wakes a thread that reaches
    // poll() after this write.
    [[maybe_unused]] ssize_t w = ::write(wakeFd_, &one, sizeof one);
    // The fd stays open until no thread is inside poll/read/write on it, so its number cannot
    // be reused under a waiting call.
    idle_.wait(lock, [&] { return users_ == 0; });
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    ::close(wakeFd_);
    ::close(cancelFd_);
    released_ = true;
    idle_.notify_all();
}

void PosixPort::cancelWrites() {
    std::lock_guard lock(m_);
    // After close() the number in cancelFd_ may belong to another file, so it must not be written
    // to.
    if (closed_ || writesCancelled_) return;
    writesCancelled_ = true;
    turn_.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(cancelFd_, &one, sizeof one);
}

bool PosixPort::takeTurn() {
    std::unique_lock lock(m_);
    if (writesCancelled_) return false;
    // The first ticket is 0 and equals serving_, so it goes straight in. With serving_ at 3,
    // ticket 5 waits for two endTurn() calls.
    const std::uint64_t ticket = nextTicket_++;
    turn_.wait(lock, [&] { return serving_ == ticket || writesCancelled_; });
    if (writesCancelled_) {
        // Writes never resume after a cancel, so the turns need not be kept in step.
        return false;
    }
    // Counted under the same lock as the check above, so close() cannot release the descriptor
    // between the turn and the write.
    ++users_;
    return true;
}

void PosixPort::endTurn() {
    std::lock_guard lock(m_);
    ++serving_;
    // Each waiter looks for its own ticket, so waking just one could wake the wrong one and leave
    // the next in line asleep.
    turn_.notify_all();
    if (--users_ == 0) idle_.notify_all();
}

IoResult PosixPort::read(std::span<std::uint8_t> buf) {
    // A zero-length read returns 0, which the code below would take for a disconnect.
    if (buf.empty()) return {0, "Empty read buffer"};
    if (!enter()) return {0, portClosedText};
    IoResult result;
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            result = {0, errnoText(errno)};
            break;
        }
        // Checked before the data, so once the port is closing, bytes that are also ready are not
        // delivered.
        if (fds[1].revents != 0) {
            result = {0, portClosedText};
            break;
        }
        if (fds[0].revents & POLLNVAL) {
            result = {0, portClosedText};
            break;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(fd_, buf.data(), buf.size());
            if (n > 0) {
                result = {static_cast<std::size_t>(n), {}};
                break;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                // A hang-up keeps poll() returning at once, so trying again here would spin
                // instead of waiting.
                if (fds[0].revents & (POLLHUP | POLLERR)) {
                    result = {0, portGoneText};
                    break;
                }
                continue;
            }
            result = {0, n == 0 ? std::string(portGoneText) : errnoText(errno)};
            break;
        }
    }
    leave();
    return result;
}

IoResult PosixPort::write(std::span<const std::uint8_t> data) {
    if (!takeTurn()) return {0, portClosedText};
    IoResult result = writeAll(data);
    endTurn();
    return result;
}

IoResult PosixPort::writeAll(std::span<const std::uint8_t> data) {
    IoResult result;
    std::size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + writeTimeout_;
    while (done < data.size()) {
        ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            result.error = errnoText(errno);
            break;
        }
        // The deadline matters only when a write made no progress; bytes the driver accepts at
        // once are not timed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.error = writeTimeoutText;
            break;
        }
        pollfd fds[3] = {{fd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
        // The cast drops the fraction, so one is added to keep poll() from waking early: 3.7 ms
        // left becomes 3, and poll() waits up to 4.
        int rc = ::poll(fds, 3, static_cast<int>(left.count()) + 1);
        if (rc < 0 && errno != EINTR) {
            result.error = errnoText(errno);
            break;
        }
        if (fds[1].revents != 0 || fds[2].revents != 0) {
            result.error = portClosedText;
            break;
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            result.error = portGoneText;
            break;
        }
    }
    // Set on failure too: if 4 of 10 bytes went out before the time-out, the result holds 4 and
    // the error text.
    result.n = done;
    return result;
}

ConnectResult connect(const std::string& portName, std::chrono::milliseconds writeTimeout) {
    // O_NONBLOCK keeps the open from waiting for carrier and stays set: every wait happens in
    // poll(), where close() can interrupt it.
    int fd = ::open(portName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {nullptr, errnoText(errno), errno};
    // The lock holds for root too, which the terminal's exclusive mode does not stop. It is
    // taken before the line settings, so a port in use keeps its settings.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return {nullptr, portHeldText, EBUSY};
    }
    // The message and the errno value are stored before close(), which may change errno.
    auto fail = [&](const char* what) {
        ConnectResult r{nullptr, std::string(what) + ": " + errnoText(errno), errno};
        ::close(fd);
        return r;
    };
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return fail("tcgetattr");
    ::cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF | IXANY | INPCK | IGNPAR);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    // CS8 goes in after CSIZE was cleared, since the size is a multi-bit field. CLOCAL ignores the
    // modem status lines and CREAD enables the receiver.
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    // With a minimum of one byte, an empty non-blocking read gives EAGAIN rather than 0, so read()
    // can take 0 as a lost device.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, B115200) != 0 || ::cfsetospeed(&tio, B115200) != 0)
        return fail("cfsetspeed");
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail("tcsetattr");
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return fail("eventfd");
    int cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancel < 0) {
        ::close(wake);
        return fail("eventfd");
    }
    ::ioctl(fd, TIOCEXCL); // last, so no failure path leaves the claim behind; not fatal
    // From here the handle owns all three descriptors, and its close() releases them.
    return {std::make_shared<PosixPort>(fd, wake, cancel, writeTimeout), {}, 0};
}

} // namespace kelp6
