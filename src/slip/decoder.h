#pragma once
// Receive side of the framing: a byte-wise frame decoder, and slipDec, the worker that reads
// the port for a whole link session and hands each frame over a rendezvous channel.
#include "slip/port.h"
#include "utils/bytes.h"
#include "utils/chan.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace kelp6 {

inline constexpr std::size_t frameBufferSize = 128;

// Bytes before the first delimiter are dropped. After it, every delimiter closes the frame in
// progress and opens the next one, so a stream that got out of step (noise, a lost delimiter, a
// read begun mid-frame) is back in step at its next delimiter; empty frames are not handed
// over. The byte after an escape is always taken as the escape code, a delimiter included. A
// frame longer than 128 decoded bytes is dropped whole and decoding resumes at the next frame.
class SlipDecoder {
  public:
    // Feeds one byte; returns true when it completed a frame, now in frame().
    bool feed(std::uint8_t c);
    // Valid until the next byte is fed.
    ByteView frame() const { return ByteView(buf_.data(), frameLen_); }

  private:
    std::array<std::uint8_t, frameBufferSize> buf_{};
    std::size_t i_ = 0;
    std::size_t frameLen_ = 0;
    bool started_ = false; // a delimiter has been seen
    bool escape_ = false;
    bool overflow_ = false;
};

// Reads `port` until a read fails, handing each frame to `ch` (dropped when the receiver has
// stopped). On the failure logs "slipdec err <text>" and "send decErr !!!" (at debug priority),
// then signals `decErr` and returns. Waits `firstReadDelay` before the first read. With `failure`,
// the error text goes there instead of the log (for one-shot tools, which close the port anyway).
void slipDec(std::shared_ptr<Port> port, Chan<Bytes>& ch, Chan<Unit>& decErr,
             std::stop_token st = {},
             std::chrono::milliseconds firstReadDelay = std::chrono::milliseconds(20),
             std::string* failure = nullptr);
// The same, handing each frame to `onFrame` on this thread instead of to a reader's.
void slipDec(std::shared_ptr<Port> port, const std::function<void(ByteView frame)>& onFrame,
             Chan<Unit>& decErr, std::stop_token st, std::chrono::milliseconds firstReadDelay);

} // namespace kelp6
