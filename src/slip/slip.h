#pragma once
// The device protocol: SLIP framing, the packet with its six-byte header and additive checksum,
// writing frames to the port, and the frame decoder that runs for a link session.
#include "slip/decoder.h"
#include "slip/messages.h"
#include "slip/port.h"
#include "utils/bytes.h"

#include <cstdint>

namespace kelp6 {

inline constexpr std::uint8_t ESC_DIV = 0xC0;  // frame delimiter
inline constexpr std::uint8_t ESC_SYMB = 0xDB; // escape introducer
inline constexpr std::uint8_t ESC_END = 0xDC;  // after ESC_SYMB: a data byte 0xC0
inline constexpr std::uint8_t ESC_ESC = 0xDD;  // after ESC_SYMB: a data byte 0xDB

inline constexpr std::size_t frameCapacity = 64; // longest frame the encoder writes
inline constexpr std::size_t headerSize = 6;

// Appends the frame of `buf` (delimiters included) to `out`, with no length limit.
void slipEncodeInto(ByteView buf, Bytes& out);

// The frame of one packet: ESC_DIV, the escaped bytes, ESC_DIV. A packet whose frame would not
// fit in 64 bytes is refused: the result is then empty (a real frame is never empty).
Bytes slipEnc(ByteView buf);

// Sum of the bytes modulo 256.
std::uint8_t sum(ByteView buf);

// The packet 00 addr FF FF FF FF msg checksum, framed by slipEnc.
Bytes pack(ByteView msg, std::uint8_t addr);

// The payload of a received packet (bytes after the 6-byte header, before the checksum), or
// the single byte 00 when the packet is 6 bytes or shorter or its checksum does not match.
Bytes unpack(ByteView pkt);

// Writes the frame of msg/addr to the port in one write. On failure prints the error text on
// standard output and returns 1; returns 0 on success.
int send(ByteView msg, std::uint8_t addr, const std::shared_ptr<Port>& port);
int send(ByteView msg, std::uint8_t addr, PortRef& s);

} // namespace kelp6
