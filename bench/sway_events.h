#pragma once
// Window events from sway's command socket (SWAYSOCK): enough of its protocol to wait for a new
// window to be mapped.
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kelp6::bench {

class SwayEvents {
  public:
    // Connects to `socketPath` and subscribes to window events; ok() says whether that worked.
    explicit SwayEvents(const char* socketPath) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath, sizeof addr.sun_path - 1);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            !send(subscribe, "[\"window\"]") ||
            read().find("\"success\": true") == std::string::npos)
            close();
    }
    ~SwayEvents() { close(); }
    bool ok() const { return fd_ >= 0; }

    // Waits for the next window to be mapped; false if the connection ended.
    bool waitForNewWindow() {
        for (std::string e = read(); ok(); e = read())
            if (e.find("\"change\": \"new\"") != std::string::npos) return true;
        return false;
    }

  private:
    static constexpr std::uint32_t subscribe = 2;

    bool send(std::uint32_t type, const std::string& payload) {
        std::string msg = "i3-ipc";
        const std::uint32_t header[2] = {std::uint32_t(payload.size()), type};
        msg.append(reinterpret_cast<const char*>(header), sizeof header);
        msg += payload;
        return ::write(fd_, msg.data(), msg.size()) == ssize_t(msg.size());
    }
    // One message's payload; empty and closed when the connection ends.
    std::string read() {
        char header[14];
        if (!readAll(header, sizeof header)) return close(), std::string();
        std::uint32_t length = 0;
        std::memcpy(&length, header + 6, sizeof length);
        std::string payload(length, '\0');
        if (!readAll(payload.data(), length)) return close(), std::string();
        return payload;
    }
    bool readAll(char* p, std::size_t n) {
        while (n > 0) {
            const ssize_t got = ::read(fd_, p, n);
            if (got <= 0) return false;
            p += got;
            n -= std::size_t(got);
        }
        return true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

} // namespace kelp6::bench
