#pragma once
// The real serial port handle on POSIX terminals: raw 115200 8N1, exclusive claim, reads and
// writes that wait in poll() beside an eventfd so that close() wakes them at once.
#include "slip/port.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace kelp6 {

inline constexpr const char* portGoneText = "Device has been disconnected";
inline constexpr const char* writeTimeoutText = "Write timed out: the device is not reading";

class PosixPort final : public Port {
  public:
    // Takes ownership of an fd already set up by connect().
    PosixPort(int fd, int wakeFd, std::chrono::milliseconds writeTimeout);
    ~PosixPort() override;

    IoResult read(std::span<std::uint8_t> buf) override;
    IoResult write(std::span<const std::uint8_t> data) override;
    void close() override;

  private:
    bool enter();
    void leave();

    const int fd_;
    const int wakeFd_;
    const std::chrono::milliseconds writeTimeout_;
    std::mutex m_;
    std::condition_variable idle_;
    int users_ = 0;
    bool closed_ = false;
    bool released_ = false;
    std::mutex writeMutex_;
};

struct ConnectResult {
    std::shared_ptr<Port> port;
    std::string error;
};

// A write that cannot finish within this time fails, so a device that stopped reading never
// holds a sender, a menu command or the shutdown for ever.
inline constexpr std::chrono::milliseconds defaultWriteTimeout{500};

// Opens `portName` for exclusive use with the device's line settings.
ConnectResult connect(const std::string& portName,
                      std::chrono::milliseconds writeTimeout = defaultWriteTimeout);

} // namespace kelp6
