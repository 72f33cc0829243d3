#pragma once
// The real serial port handle on POSIX terminals: raw 115200 8N1, exclusive claim, reads and
// writes that wait in poll() beside an eventfd so that close() wakes them at once.
//
// Writes take turns in arrival order. A write that times out partway reports how much went out;
// what that means for the device's framing is the link's business (core/line_sync.h), since it
// outlives this handle.
#include "slip/port.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace kelp6 {

inline constexpr const char* portGoneText = "Device has been disconnected";
inline constexpr const char* writeTimeoutText = "Write timed out: the device is not reading";
inline constexpr const char* portHeldText = "Port is held by another program";

class PosixPort final : public Port {
  public:
    // Takes ownership of an fd already set up by connect().
    PosixPort(int fd, int wakeFd, int cancelFd, std::chrono::milliseconds writeTimeout);
    ~PosixPort() override;

    IoResult read(std::span<std::uint8_t> buf) override;
    IoResult write(std::span<const std::uint8_t> data) override;
    void close() override;
    void cancelWrites() override;

  private:
    bool enter();
    void leave();
    bool takeTurn();
    void endTurn();
    IoResult writeAll(std::span<const std::uint8_t> data);

    const int fd_;
    const int wakeFd_;   // signalled by close(): wakes reads and writes
    const int cancelFd_; // signalled by cancelWrites(): wakes writes only
    const std::chrono::milliseconds writeTimeout_;
    std::mutex m_;
    std::condition_variable idle_;
    int users_ = 0;
    bool closed_ = false;
    bool released_ = false;
    // Write turns: a ticket lock, first come first served.
    std::condition_variable turn_;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t serving_ = 0;
    bool writesCancelled_ = false;
};

struct ConnectResult {
    std::shared_ptr<Port> port;
    std::string error; // why it failed, for people
    int err = 0;       // and as an errno value: EBUSY when another program holds the port
};

// A write that cannot finish within this time fails, so a device that stopped reading never
// holds a sender, a menu command or the shutdown for ever.
inline constexpr std::chrono::milliseconds defaultWriteTimeout{500};

// Opens `portName` for exclusive use with the device's line settings.
ConnectResult connect(const std::string& portName,
                      std::chrono::milliseconds writeTimeout = defaultWriteTimeout);

// connect() with the default write time-out: the connector sessions use unless told otherwise.
inline ConnectResult connectPort(const std::string& portName) {
    return connect(portName);
}

} // namespace kelp6
