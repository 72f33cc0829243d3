#pragma once
// What the simulated KELP-6's firmware does with bytes: its frame decoder, which does not
// resynchronise by itself, and its answers to the monitor's messages.
#include "utils/render.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kelp6::sim {

// The device firmware's frame decoder: frames only between an opening delimiter seen between
// frames and a closing one; the closing delimiter does not open the next frame. The byte after
// an escape is the escape code. Frames longer than 128 bytes are dropped.
class DeviceFramer {
  public:
    bool feed(std::uint8_t c); // true when a frame completed, now in frame()
    ByteView frame() const { return ByteView(buf_.data(), i_); }

  private:
    std::array<std::uint8_t, 128> buf_{};
    std::size_t i_ = 0;
    bool inFrame_ = false;
    bool escape_ = false;
    bool overflow_ = false;
};

inline constexpr const char* simSerialNumber = "KELP6-SIM-0001";

// A packet as the device sends it: a zero header, `payload`, the checksum (not framed).
Bytes reportPacket(ByteView payload);
// The same packet framed for the line.
Bytes reportFrame(ByteView payload);

// The Unix time a time sync message carries (7 bytes and more, the first 0x07); nothing for any
// other message.
std::optional<std::uint32_t> timeSyncSeconds(ByteView payload);

// The report that answers `payload` (a message the device decoded): the command's letter with
// the temperature or the event log where it asks for them. Nothing for the time sync or a
// letter the device does not know.
std::optional<Bytes> answerFor(ByteView payload, std::uint16_t temperature,
                               const std::vector<logType>& log);

} // namespace kelp6::sim
