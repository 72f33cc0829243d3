/*
 * Each call opens its own datagram socket, sends once and closes it, so nothing is kept between
 * calls.
 */
#include "notify.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kelp6::cli {

bool notifySystemd(const std::string& state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t len = std::strlen(path);
    // A name that fills sun_path is refused too, so the zeroed address always keeps a final NUL.
    if ((path[0] != '/' && path[0] != '@') || len >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path, len);
    if (path[0] == '@') addr.sun_path[0] = '\0'; // abstract namespace
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Every byte counts in an abstract name, trailing zeros included, so only the name's own
    // length is passed: "@abc" adds 4.
    const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    const bool sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr),
                               addrLen) == static_cast<ssize_t>(state.size());
    ::close(fd);
    return sent;
}

} // namespace kelp6::cli
