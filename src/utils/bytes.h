#pragma once
// Byte sequences: every buffer, packet, frame and payload is one.
#include <cstdint>
#include <span>
#include <vector>

namespace kelp6 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

} // namespace kelp6
