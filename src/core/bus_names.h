#pragma once
// The feeder's names on the system bus, shared by the feeder and its clients (the window,
// kelp6ctl's verbs): its bus name for a serial number, its object, its interface and the errors
// its methods return. See docs/dbus.md.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kelp6 {

// The name of a feeder for the only KELP-6 attached.
inline constexpr const char* feederBaseName = "org.kelp6.Feeder";
inline constexpr const char* feederObjectPath = "/org/kelp6/Feeder";
inline constexpr const char* feederInterface = "org.kelp6.Feeder1";

inline constexpr const char* feederErrorNotConnected = "org.kelp6.Feeder1.Error.NotConnected";
inline constexpr const char* feederErrorNoAnswer = "org.kelp6.Feeder1.Error.NoAnswer";
inline constexpr const char* feederErrorRefused = "org.kelp6.Feeder1.Error.Refused";
inline constexpr const char* busErrorAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr const char* busErrorLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";

// How long the feeder waits for polkit's answer (an administrator may be typing a password into an
// authentication agent), and then for the device's.
inline constexpr std::chrono::milliseconds feederAuthorisationBound{120'000};
inline constexpr std::chrono::milliseconds feederAnswerBound{5'000};
// How long a client's steps on the bus may take in all when nobody is asked a password: the
// connection, finding the feeder, reading its state. A command call waits that long and the
// device's answer time besides. The bus daemon and the feeder answer in far less: one that has
// not answered by then hangs (stopped, swapped out for good), and the client says so.
inline constexpr std::chrono::milliseconds busClientBound{10'000};
// A command for which polkit may ask a password waits as long as the feeder waits for polkit and
// the device, and a little more: the feeder's answer, or its error, always comes first, and no
// password typed late carries out a command its caller already took for failed.
inline constexpr std::chrono::milliseconds feederAskingCallBound =
    feederAuthorisationBound + feederAnswerBound + std::chrono::milliseconds(2'000);

// The feeder's method for the command with `letter` (slip/messages.h); nullptr for a letter that
// is no command.
inline const char* feederMethod(std::uint8_t letter) {
    switch (letter) {
    case 'T':
        return "Temperature";
    case 'L':
        return "Log";
    case 'R':
        return "ResetTest";
    case 'P':
        return "PowerTest";
    case 'S':
        return "StopTimer";
    case 'E':
        return "Reinit";
    default:
        return nullptr;
    }
}

// Whether the command with `letter` changes what guards the machine (polkit's
// org.kelp6.feeder.control) rather than reading the device (org.kelp6.feeder.read).
inline bool feederCommandChangesTheGuard(std::uint8_t letter) {
    return letter == 'R' || letter == 'P' || letter == 'S' || letter == 'E';
}

// The longest bus name the bus accepts.
inline constexpr std::size_t maxBusNameLength = 255;

// The bus name of the feeder of the KELP-6 with USB serial number `serial`:
// "org.kelp6.Feeder.S" and the serial number with every byte but an ASCII letter or digit
// written as '_' and two lowercase hex digits ("KELP6-VM-0001": "SKELP6_2dVM_2d0001").
// "org.kelp6.Feeder" for an empty serial number. Empty when the name would be longer than the
// bus allows: such a feeder has no name of its own.
inline std::string feederBusName(const std::string& serial) {
    std::string name = feederBaseName;
    if (serial.empty()) return name;
    static constexpr char hex[] = "0123456789abcdef";
    name += ".S";
    for (const char ch : serial) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            name += ch;
        } else {
            name += '_';
            name += hex[c >> 4];
            name += hex[c & 0xf];
        }
        if (name.size() > maxBusNameLength) return {};
    }
    return name;
}

} // namespace kelp6
