#pragma once
// What travels inside packets: the commands, the keep-alive and the time sync sent to the
// device, and the letters of the reports it sends back.
#include "utils/bytes.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace kelp6 {

inline constexpr std::uint8_t addrCommand = 2;
inline constexpr std::uint8_t addrTimeSync = 18;

struct Command {
    std::string_view label; // item of the command menu
    std::uint8_t letter;
};

inline constexpr std::array<Command, 6> commands{{
    {"Temperature", 'T'},
    {"Show log", 'L'},
    {"Reset test", 'R'},
    {"Power test", 'P'},
    {"Stop timer", 'S'},
    {"Reinit", 'E'},
}};

inline constexpr std::uint8_t keepAliveLetter = 'U';

// The letters the device's reports begin with: the answer to each command, and the keep-alive's.
constexpr bool isReportLetter(std::uint8_t letter) {
    if (letter == keepAliveLetter) return true;
    for (const Command& c : commands)
        if (c.letter == letter) return true;
    return false;
}

// 'U'
Bytes keepAliveMsg();
// 07 01 00 and the Unix time truncated to 32 bits, least significant byte first.
Bytes timeSyncMsg(std::uint64_t unixSeconds);

} // namespace kelp6
