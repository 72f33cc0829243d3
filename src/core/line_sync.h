#pragma once
// Keeps the device's frame decoder in step with ours, for every session and port handle of one
// link. The device's framing does not resynchronise by itself: its delimiter toggles between
// "between frames" and "in a frame", so a frame written only in part, or a delimiter lost on the
// way, leaves it out of step, and then it drops every frame that follows.
//
// Two means, both steered by what the device shows us:
// - A frame written only in part (a write that timed out) is known exactly: the next write
//   begins with a filler byte chosen so that the damaged packet fails the checksum, then a
//   delimiter, which ends it on the device's side.
// - What is not known shows as silence: two keep-alives written whole and unanswered mean the
//   device's framing may be out of step. The next keep-alive is preceded by one resync
//   delimiter, which flips the device between its two states; two more unanswered, another one.
//   At most four without an answer in between, an even number, so a device that does not answer
//   at all ends as it began. Any valid report from the device counts as an answer and starts the
//   count again.
#include "slip/port.h"
#include "utils/bytes.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kelp6 {

inline constexpr int maxResyncsWithoutAnswer = 4;
inline constexpr int unansweredBeforeResync = 2;

// What the device's decoder holds after the bytes we wrote, assuming it was between frames
// before the first of them.
class DeviceFrameModel {
  public:
    void feed(std::uint8_t c);
    bool inFrame() const { return inFrame_; }
    // A byte that, followed by a delimiter, ends the frame in progress as a packet that fails
    // the device's length or checksum test. It is never a delimiter, nor an escape outside one.
    std::uint8_t filler() const;
    void reset() { *this = {}; }

  private:
    bool inFrame_ = false;
    bool escape_ = false;
    std::size_t length_ = 0; // decoded bytes of the frame so far
    std::uint8_t sum_ = 0;   // their sum modulo 256
};

class LineSync {
  public:
    enum class Kind { keepAlive, other };
    using Clock = std::chrono::steady_clock;

    // Writes `frame` (a whole frame, delimiters included) to `port` in one write, preceded by
    // the end of a torn frame or a resync delimiter where one is due. The result counts the
    // bytes of `frame` that went out.
    IoResult send(Port& port, ByteView frame, Kind kind);
    // pack(msg, addr) sent as above; prints the error text of a failed write on standard output
    // and returns 1, else 0. With `gate`, nothing is written unless it holds once this sender's
    // turn has come: whoever clears it and then writes knows that no frame sent under it follows.
    int send(Port& port, ByteView msg, std::uint8_t addr, Kind kind,
             const std::atomic<bool>* gate = nullptr);
    // A valid report arrived: the device reads our frames.
    void answered();
    // Another device: nothing is known of its framing.
    void reset();

    // When the last keep-alive write ended, whether it went out or not.
    std::optional<Clock::time_point> lastKeepAlive() const;
    int resyncsSent() const;      // since the link began
    long keepAlivesWhole() const; // keep-alives written whole, since the link began
    bool torn() const;            // a frame was written only in part and is not ended yet
    int unansweredKeepAlives() const;

  private:
    IoResult sendLocked(Port& port, ByteView frame, Kind kind); // under sendM_

    // Taken in this order. sendM_ is held through each write, which may wait for a device that
    // does not read; m_ only for moments, so answers and queries never wait for a write.
    mutable std::mutex sendM_; // one frame at a time; guards model_
    mutable std::mutex m_;     // the rest
    DeviceFrameModel model_;
    int unanswered_ = 0;
    int resyncs_ = 0; // since the last answer
    int resyncsSent_ = 0;
    long keepAlivesWhole_ = 0;
    std::optional<Clock::time_point> lastKeepAlive_;
};

} // namespace kelp6
