// The floor under kelp6ctl run's idle cost: the least a feeder can be. One thread, one poll
// loop: a keep-alive every 5 s and the time every 10 s to the port, its answers read, and the
// metrics file rewritten every 30 s, as the feeder does; no checks, no bus, no reconnect.
//   kelp6-min-feeder PORT METRICS-FILE
#include "slip/messages.h"
#include "slip/slip.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

using namespace kelp6;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const int fd = ::open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 1;
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    const std::string metrics = argv[2];
    auto nextKeepAlive = Clock::now() + std::chrono::seconds(5);
    auto nextSync = Clock::now() + std::chrono::seconds(10);
    auto nextMetrics = Clock::now();
    unsigned long answers = 0;
    std::signal(SIGTERM, [](int) { _exit(0); });
    for (;;) {
        const auto now = Clock::now();
        if (now >= nextKeepAlive) {
            const Bytes f = pack(keepAliveMsg(), addrCommand);
            [[maybe_unused]] ssize_t w = ::write(fd, f.data(), f.size());
            nextKeepAlive += std::chrono::seconds(5);
        }
        if (now >= nextSync) {
            const Bytes f =
                pack(timeSyncMsg(static_cast<std::uint64_t>(std::time(nullptr))), addrTimeSync);
            [[maybe_unused]] ssize_t w = ::write(fd, f.data(), f.size());
            nextSync += std::chrono::seconds(10);
        }
        if (now >= nextMetrics) {
            const std::string tmp = metrics + ".tmp";
            if (FILE* f = std::fopen(tmp.c_str(), "w")) {
                std::fprintf(f, "kelp6_link_up 1\nkelp6_keepalive_answers_total %lu\n", answers);
                std::fclose(f);
                std::rename(tmp.c_str(), metrics.c_str());
            }
            nextMetrics += std::chrono::seconds(30);
        }
        const auto due = std::min({nextKeepAlive, nextSync, nextMetrics});
        const int timeout = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, std::max(0, timeout)) > 0) {
            std::uint8_t buf[256];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return 1;
            answers += static_cast<unsigned long>(n > 0);
        }
    }
}
