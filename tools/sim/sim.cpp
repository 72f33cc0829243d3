#include "sim.h"

#include "slip/slip.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <random>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace kelp6::sim {

namespace {

std::vector<logType> sampleLog() {
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    return {{now - 3 * 86400, 0}, {now - 2 * 86400, 1}, {now - 3600, 0}};
}

} // namespace

SimDevice::SimDevice(std::string linkPath) : linkPath_(std::move(linkPath)), log_(sampleLog()) {
    open();
}

SimDevice::SimDevice(OnTty tty) : ttyPath_(std::move(tty.path)), log_(sampleLog()) {
    open();
}

SimDevice::~SimDevice() {
    hangUp();
    if (!linkPath_.empty()) ::unlink(linkPath_.c_str());
}

std::string SimDevice::name() const {
    return linkPath_.empty() ? path() : linkPath_;
}

std::string SimDevice::path() const {
    std::lock_guard lock(m_);
    return path_;
}

bool SimDevice::open() {
    Line line;
    if (!ttyPath_.empty()) return openTty(line, error_) && start(line);
    return openLine(line) && start(line);
}

// Points the link at `target` in one step, so a monitor never finds it half made: a new link
// under a name nobody can have guessed (symlink() never replaces a name that exists), renamed
// over the old one. Empty on success, else why not.
std::string SimDevice::relink(const std::string& target) const {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string tmp = linkPath_ + "." + std::to_string(random()) + ".new";
        if (::symlink(target.c_str(), tmp.c_str()) != 0) {
            if (errno == EEXIST) continue;
            return "symlink " + tmp + ": " + std::strerror(errno);
        }
        if (::rename(tmp.c_str(), linkPath_.c_str()) != 0) {
            const std::string err = "rename to " + linkPath_ + ": " + std::strerror(errno);
            ::unlink(tmp.c_str());
            return err;
        }
        return {};
    }
    return "symlink beside " + linkPath_ + ": no free name";
}

bool SimDevice::openLine(Line& line) {
    char name[256] = {};
    if (::openpty(&line.master, &line.slave, name, nullptr, nullptr) != 0) {
        error_ = std::string("openpty: ") + std::strerror(errno);
        return false;
    }
    line.name = name;
    return true;
}

bool SimDevice::start(const Line& line) {
    const int master = line.master, slave = line.slave;
    const char* name = line.name.c_str();
    if (slave >= 0) {
        termios tio{};
        ::tcgetattr(slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
        std::lock_guard lock(m_);
        master_ = master;
        slave_ = slave; // held open so the line stays up between the monitor's connections
        wake_ = wake;
        path_ = name;
    }
    if (!linkPath_.empty()) error_ = relink(name);
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
    return true;
}

void SimDevice::hangUp() {
    int master, slave, wake;
    {
        std::lock_guard lock(m_);
        if (wake_ < 0) return;
        master = master_;
        slave = slave_;
        wake = wake_;
    }
    thread_.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake, &one, sizeof one);
    thread_.join();
    std::lock_guard writing(writeMutex_);
    std::lock_guard lock(m_);
    master = master_; // a tty may have been opened again meanwhile
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
    ::close(wake);
    master_ = slave_ = wake_ = -1;
    path_.clear();
    if (!linkPath_.empty()) ::unlink(linkPath_.c_str());
}

bool SimDevice::replug() {
    // The new line opens while the old one is still held, so it comes back under a new name.
    Line line;
    if (!ttyPath_.empty()) {
        hangUp();
        return openTty(line, error_) && start(line);
    }
    if (!openLine(line)) return false;
    hangUp();
    return start(line);
}

void SimDevice::setTemperatureRaw(std::uint16_t tenthsKelvin) {
    std::lock_guard lock(m_);
    temperature_ = tenthsKelvin;
}

void SimDevice::setLog(std::vector<logType> records) {
    std::lock_guard lock(m_);
    log_.replace(std::move(records));
}

void SimDevice::setAnswering(bool on) {
    answering_ = on;
}

void SimDevice::setReading(bool on) {
    reading_ = on;
    std::lock_guard lock(m_);
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(wake_, &one, sizeof one);
    }
}

bool SimDevice::writeMaster(ByteView bytes) {
    std::lock_guard writing(writeMutex_);
    int fd;
    {
        std::lock_guard lock(m_);
        fd = master_;
    }
    if (fd < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 10);
    }
    return true;
}

bool SimDevice::sendRaw(ByteView bytes) {
    return writeMaster(bytes);
}

bool SimDevice::sendReport(ByteView payload) {
    if (!writeMaster(reportFrame(payload))) return false;
    ++reportsSent_;
    return true;
}

bool SimDevice::stallAndFill() {
    setReading(false);
    std::lock_guard writing(writeMutex_);
    int fd;
    {
        std::lock_guard lock(m_);
        fd = slave_;
    }
    if (fd < 0) return false;
    // The simulator's own end of the line writes into the same queue as the monitor.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // The kernel moves queued bytes on to the reading side a little later, which makes room
    // again after the first refusal: the line is full once it stays refused for a while.
    const Bytes filler(4096, 0x00);
    bool full = false;
    for (;;) {
        while (::write(fd, filler.data(), filler.size()) > 0) {
        }
        full = errno == EAGAIN;
        pollfd room{fd, POLLOUT, 0};
        if (!full || ::poll(&room, 1, 200) <= 0) break;
    }
    ::fcntl(fd, F_SETFL, flags);
    return full;
}

bool SimDevice::sendNoiseBurst() {
    Bytes noise(256);
    for (int b = 0; b < 256; ++b)
        noise[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(b);
    return writeMaster(noise);
}

void SimDevice::answer(const Bytes& payload) {
    std::optional<Bytes> report;
    {
        std::lock_guard lock(m_);
        report = answerFor(payload, temperature_, log_.records());
    }
    if (report) sendReport(*report);
}

void SimDevice::run(std::stop_token st) {
    int master, wake;
    {
        std::lock_guard lock(m_);
        master = master_;
        wake = wake_;
    }
    DeviceFramer dec;
    std::uint8_t buf[256];
    while (!st.stop_requested()) {
        pollfd fds[2] = {{master, static_cast<short>(reading_ ? POLLIN : 0), 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) {
            std::uint64_t v;
            [[maybe_unused]] ssize_t r = ::read(wake, &v, sizeof v);
            continue;
        }
        const bool hungUp = (fds[0].revents & (POLLHUP | POLLERR)) && !(fds[0].revents & POLLIN);
        if (hungUp && !ttyPath_.empty()) { // a bus reset, or the USB host went away
            dec = DeviceFramer{};
            if (!reopenTty(st, master)) return;
            continue;
        }
        if (!(fds[0].revents & POLLIN)) {
            // No monitor on the line right now (POLLHUP): wait for one without spinning.
            if (fds[0].revents) ::poll(nullptr, 0, 10);
            continue;
        }
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) {
            if (!ttyPath_.empty() && (n == 0 || errno == EIO)) {
                dec = DeviceFramer{};
                if (!reopenTty(st, master)) return;
            }
            continue;
        }
        for (ssize_t k = 0; k < n; ++k) {
            if (!dec.feed(buf[k])) continue;
            ByteView f = dec.frame();
            const bool reply = answering_.load(); // decided when the frame arrives
            Received rec{std::chrono::steady_clock::now(), Bytes(f.begin(), f.end()), unpack(f)};
            Bytes payload = rec.payload;
            received(std::move(rec));
            if (reply) answer(payload);
        }
    }
}

// What the firmware does with a decoded frame besides answering it: the time sync sets its
// clock, a keep-alive arms its relay, stopping the timer or re-initialising disarms it.
void SimDevice::received(Received rec) {
    std::function<void(const Received&)> observer;
    Received seen;
    {
        std::lock_guard lock(m_);
        const Bytes& payload = rec.payload;
        if (const auto t = timeSyncSeconds(payload)) { // time sync: the device's clock
            clock_ = *t;
            clockAt_ = sinceBoot();
        }
        if (relay_ && payload.size() == 1 && payload[0] == 'U') relay_->keepAlive();
        if (relay_ && payload.size() == 1 && (payload[0] == 'S' || payload[0] == 'E'))
            relay_->disarm();
        observer = observer_;
        if (observer) seen = rec;
        received_.push_back(std::move(rec));
    }
    cv_.notify_all();
    if (observer) observer(seen);
}

std::size_t SimDevice::validReceived() const {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    for (const Received& r : received_)
        n += r.payload != Bytes{0x00};
    return n;
}

std::vector<Received> SimDevice::received() const {
    std::lock_guard lock(m_);
    return received_;
}

void SimDevice::clearReceived() {
    std::lock_guard lock(m_);
    received_.clear();
}

bool SimDevice::waitForReceived(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

std::optional<std::uint32_t> SimDevice::deviceClock() const {
    std::lock_guard lock(m_);
    return clock_;
}

} // namespace kelp6::sim
