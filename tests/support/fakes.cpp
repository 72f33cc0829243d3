/*
 * Stands in for the far end of a serial line, either from memory or through a real
 * pseudo-terminal, and counts this process's descriptors and threads so a test can compare before
 * and after. ScriptedPort hands out its chunks in order and keeps what was written, both under one
 * mutex, so a test may look at written() while another thread uses the port.
 */
#include "support/fakes.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <termios.h>
#include <unistd.h>

namespace kelp6::test {

ScriptedPort::ScriptedPort(std::vector<Bytes> chunks, std::string finalError)
    : chunks_(chunks.begin(), chunks.end()), finalError_(std::move(finalError)) {}

IoResult ScriptedPort::read(std::span<std::uint8_t> buf) {
    std::lock_guard lock(m_);
    // An empty chunk would come back as 0 bytes with no error, so such chunks are dropped before
    // one is chosen.
    while (!chunks_.empty() && chunks_.front().empty())
        chunks_.pop_front();
    if (chunks_.empty()) return {0, finalError_};
    Bytes& c = chunks_.front();
    const std::size_t n = std::min(c.size(), buf.size());
    std::copy_n(c.begin(), n, buf.begin());
    // Only the bytes taken are removed: a 10-byte chunk read into a 4-byte buffer comes as 4, 4
    // and 2. The emptied chunk is popped by the next read.
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
    return {n, {}};
}

IoResult ScriptedPort::write(std::span<const std::uint8_t> data) {
    std::lock_guard lock(m_);
    written_.emplace_back(data.begin(), data.end());
    return {data.size(), {}};
}

void ScriptedPort::close() {}

std::vector<Bytes> ScriptedPort::written() const {
    std::lock_guard lock(m_);
    return written_;
}

PtyPair::PtyPair() {
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) {
        path = name;
        // Raw mode keeps the terminal from echoing, buffering by line or translating the binary
        // bytes sent through it.
        termios tio{};
        ::tcgetattr(slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    }
}

PtyPair::~PtyPair() {
    closeMaster();
    if (slave >= 0) ::close(slave);
}

void PtyPair::closeMaster() {
    if (master >= 0) ::close(master);
    // With -1 here, the destructor does not close the descriptor a second time after a test has
    // closed it.
    master = -1;
}

Bytes PtyPair::readMaster(std::chrono::milliseconds timeout, std::size_t atLeast) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < atLeast) {
        // Each round waits only for the time still left; less than a full millisecond rounds to 0
        // and ends the wait with what has arrived so far.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        std::uint8_t buf[4096];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

namespace {
int countEntries(const char* dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}
} // namespace

int countOpenFds() {
    return countEntries("/proc/self/fd") - 1;
} // minus opendir's own
int countThreads() {
    return countEntries("/proc/self/task");
}

Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    // A token above FF keeps its low byte ("1FF" gives FF), and one that does not begin as a hex
    // number makes stoul throw.
    for (std::string tok; in >> tok;)
        out.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
    return out;
}

} // namespace kelp6::test
