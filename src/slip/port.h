#pragma once
// The port handle as the protocol code sees it, and the shared reference to the current one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace kelp6 {

// Outcome of a read or write: `n` bytes moved, or a non-empty `error` text.
struct IoResult {
    std::size_t n = 0;
    std::string error;
    bool ok() const { return error.empty(); }
};

inline constexpr const char* portClosedText = "Port has been closed";

class Port {
  public:
    virtual ~Port() = default;
    // Waits for at least one byte and returns 1..buf.size() bytes, or fails. Fails with
    // "Port has been closed" once the port is closed, and when the device has gone.
    virtual IoResult read(std::span<std::uint8_t> buf) = 0;
    // Writes all of `data`, or fails. Concurrent writes never interleave.
    virtual IoResult write(std::span<const std::uint8_t> data) = 0;
    // Wakes a waiting read or write; closing twice does nothing.
    virtual void close() = 0;
    // Makes a write in progress, writes waiting for their turn and every later write fail at
    // once, while reads go on; used to stop a session without waiting on a stalled device.
    virtual void cancelWrites() {}
};

// The current port, replaced by each connect attempt and read by senders and teardowns.
class PortRef {
  public:
    std::shared_ptr<Port> get() const {
        std::lock_guard lock(m_);
        return port_;
    }
    void set(std::shared_ptr<Port> p) {
        std::lock_guard lock(m_);
        port_ = std::move(p);
    }

  private:
    mutable std::mutex m_;
    std::shared_ptr<Port> port_;
};

} // namespace kelp6
