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

// The device's commands, and what each is called wherever it is offered: the window's command
// menu, the feeder's method on the system bus (org.kelp6.Feeder1, see bus/feeder1.h), and
// kelp6ctl's verb with its help line (the bash completion lists the same verbs).
struct Command {
    std::string_view label; // item of the command menu
    std::uint8_t letter;
    const char* method;
    const char* verb;
    const char* help;
    // It changes what guards the machine (polkit's org.kelp6.feeder.control), rather than only
    // reading the device (org.kelp6.feeder.read).
    bool changesTheGuard;
};

inline constexpr std::array<Command, 6> commands{{
    {"Temperature", 'T', "Temperature", "temperature", "Read the device's temperature", false},
    {"Show log", 'L', "Log", "log", "Read the device's event log", false},
    {"Reset test", 'R', "ResetTest", "reset-test", "Start a reset test", true},
    {"Power test", 'P', "PowerTest", "power-test", "Start a power test", true},
    {"Stop timer", 'S', "StopTimer", "stop", "Stop the device's timer", true},
    {"Reinit", 'E', "Reinit", "reinit", "Re-initialise the device", true},
}};

// The command with `letter`; nullptr for a letter that is no command.
constexpr const Command* commandFor(std::uint8_t letter) {
    for (const Command& c : commands)
        if (c.letter == letter) return &c;
    return nullptr;
}

inline constexpr std::uint8_t keepAliveLetter = 'U';

// The letters the device's reports begin with: the answer to each command, and the keep-alive's.
constexpr bool isReportLetter(std::uint8_t letter) {
    return letter == keepAliveLetter || commandFor(letter) != nullptr;
}

// 'U'
Bytes keepAliveMsg();
// 07 01 00 and the Unix time truncated to 32 bits, least significant byte first.
Bytes timeSyncMsg(std::uint64_t unixSeconds);

} // namespace kelp6
