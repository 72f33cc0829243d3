/*
 * Both public queries rest on a single read of the environment, kept in one process-wide struct,
 * because the variables themselves are gone after the first call. Each notification opens its own
 * datagram socket, sends once and closes it, so no descriptor is held between calls.
 */
#include "systemd.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kelp6::cli {
namespace {

struct Environment {
    bool taken = false;
    std::string socket;
    std::optional<std::chrono::microseconds> watchdog;
};

Environment& environment() {
    static Environment env;
    return env;
}

// The whole string must be a nonzero number: "30000000" gives 30 s, while "30s" and "0" give
// nothing.
std::optional<std::chrono::microseconds> parseWatchdog(const char* usec, const char* pid) {
    if (!usec || !*usec) return std::nullopt;
    char* end = nullptr;
    const unsigned long long us = std::strtoull(usec, &end, 10);
    if (*end != '\0' || us == 0) return std::nullopt;
    // Meant for another process when WATCHDOG_PID names one.
    if (pid && *pid && std::strtoll(pid, nullptr, 10) != ::getpid()) return std::nullopt;
    return std::chrono::microseconds(us);
}

} // namespace

void takeSystemdEnvironment() {
    Environment& env = environment();
    if (env.taken) return;
    env.taken = true;
    if (const char* s = std::getenv("NOTIFY_SOCKET")) env.socket = s;
    env.watchdog = parseWatchdog(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"));
    // Comes after the copies above, since getenv's pointers may not outlive unsetenv.
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"})
        ::unsetenv(name);
}

std::optional<std::chrono::microseconds> watchdogTimeout() {
    takeSystemdEnvironment();
    return environment().watchdog;
}

bool notifySystemd(const std::string& state) {
    takeSystemdEnvironment();
    const std::string& path = environment().socket;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The size limit keeps a terminating zero after the longest path: 107 bytes in Linux's
    // 108-byte sun_path.
    if (path.empty() || (path[0] != '/' && path[0] != '@') || path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (path[0] == '@') addr.sun_path[0] = '\0'; // abstract namespace
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // An abstract name ends where this length says, not at a zero byte; with sizeof addr the
    // padding would count as part of the name.
    const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    const bool sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr),
                               addrLen) == static_cast<ssize_t>(state.size());
    ::close(fd);
    return sent;
}

} // namespace kelp6::cli
