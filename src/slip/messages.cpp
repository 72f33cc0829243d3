/*
 * Builds message payloads without header, checksum or framing, which pack() adds.
 */
#include "slip/messages.h"

namespace kelp6 {

Bytes keepAliveMsg() {
    return Bytes{keepAliveLetter};
}

Bytes timeSyncMsg(std::uint64_t unixSeconds) {
    // Keeps the low 32 bits: 0x101020304 is sent as 04 03 02 01.
    const auto t = static_cast<std::uint32_t>(unixSeconds);
    return Bytes{0x07,
                 0x01,
                 0x00,
                 static_cast<std::uint8_t>(t),
                 static_cast<std::uint8_t>(t >> 8),
                 static_cast<std::uint8_t>(t >> 16),
                 static_cast<std::uint8_t>(t >> 24)};
}

} // namespace kelp6
