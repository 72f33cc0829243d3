#pragma once
// A stand-in for systemd's notify socket: a datagram socket the service under test sends its
// "READY=1", "STATUS=...", "WATCHDOG=1" messages to, each kept with the moment it arrived.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace kelp6::test {

class NotifySocket {
  public:
    using Clock = std::chrono::steady_clock;
    struct Note {
        Clock::time_point at;
        std::string text;
    };

    explicit NotifySocket(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool ok() const { return bound_; }
    const std::string& path() const { return path_; }
    // "NOTIFY_SOCKET=<path>", for the environment of the process under test.
    std::string env() const { return "NOTIFY_SOCKET=" + path_; }

    // Every message so far, the new ones read first.
    const std::vector<Note>& notes() {
        char buf[2048];
        ssize_t n;
        while ((n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            notes_.push_back({Clock::now(), std::string(buf, static_cast<std::size_t>(n))});
        return notes_;
    }
    // How many messages have a line starting with `prefix`.
    long count(const std::string& prefix) {
        const auto& all = notes();
        return std::count_if(all.begin(), all.end(), [&](const Note& note) {
            return note.text.rfind(prefix, 0) == 0 ||
                   note.text.find("\n" + prefix) != std::string::npos;
        });
    }
    bool noted(const std::string& prefix) { return count(prefix) > 0; }
    // The last message starting with `prefix`, or nothing.
    std::string last(const std::string& prefix) {
        const auto& all = notes();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->text.rfind(prefix, 0) == 0) return it->text;
        return {};
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    std::vector<Note> notes_;
};

} // namespace kelp6::test
