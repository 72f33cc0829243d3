#pragma once
// The feeder's contract on the system bus, shared by the feeder and its clients (the window,
// kelp6ctl's verbs): its bus name for a serial number, its object, its interface, the interface's
// members and the errors its methods return. org.kelp6.Feeder1.xml beside this file is the
// contract as D-Bus writes it (installed to /usr/share/dbus-1/interfaces/); a test holds the
// tables below to it, and to what a running feeder introspects. Each member's name is spelled
// here only. The methods are the device's commands (slip/messages.h: commands).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelp6::bus {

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

// A member of the interface and its D-Bus signature: a property's type, a signal's arguments.
struct Member {
    const char* name;
    const char* signature;
};

// The properties, in this order in feederProperties. All but lastKeepAliveAnswer tell their
// changes with PropertiesChanged; that one changes every few seconds, and the KeepAliveAnswered
// signal tells as much.
enum class Property {
    port,
    serial,
    connected,
    feeding,
    dryRun,
    lastKeepAliveAnswer, // Unix time in microseconds; 0: none yet
    lastTemperature,     // degrees Celsius; NaN: none yet
    lastTemperatureTime, // Unix time in microseconds; 0: none yet
    lastReset,
    status,
    state, // armed, disarmed, withholding, waiting
};
inline constexpr std::array<Member, 11> feederProperties{{
    {"Port", "s"},
    {"Serial", "s"},
    {"Connected", "b"},
    {"Feeding", "b"},
    {"DryRun", "b"},
    {"LastKeepAliveAnswer", "t"},
    {"LastTemperature", "d"},
    {"LastTemperatureTime", "t"},
    {"LastReset", "s"},
    {"Status", "s"},
    {"State", "s"},
}};
constexpr const Member& member(Property p) {
    return feederProperties[static_cast<std::size_t>(p)];
}
constexpr const char* name(Property p) {
    return member(p).name;
}
// The property called `name`; nullopt for none.
inline std::optional<Property> propertyNamed(std::string_view name) {
    for (std::size_t i = 0; i < feederProperties.size(); ++i)
        if (name == feederProperties[i].name) return static_cast<Property>(i);
    return std::nullopt;
}

// The properties' values, as the feeder shows them and its clients read them.
struct FeederProperties {
    std::string port, serial;
    bool connected = false;
    bool feeding = false;
    bool dryRun = false;
    std::uint64_t lastKeepAliveAnswerUs = 0; // the feeder reads it when asked (FeederBusOptions)
    double lastTemperature = 0;
    std::uint64_t lastTemperatureUs = 0; // 0: none yet
    std::string lastReset;
    std::string state; // empty from a feeder that has none
    std::string status;
    bool operator==(const FeederProperties&) const = default;
};

// The signals, in this order in feederSignals.
enum class Signal {
    report,             // a report's payload, letter first, and its Unix time
    keepAliveAnswered,  // the device answered a keep-alive at this Unix time in microseconds
    connected,          // port, serial number, back after a lost link
    disconnected,       // cause (user, lost, exit, cannotOpen), errno
    waiting,            // for the device to come back
    commandRefused,     // too many commands wait: the text that says so
    keepAlivesWithheld, // true: held back; false: they go out again
};
inline constexpr std::array<Member, 7> feederSignals{{
    {"Report", "ayx"},
    {"KeepAliveAnswered", "t"},
    {"Connected", "ssb"},
    {"Disconnected", "si"},
    {"Waiting", ""},
    {"CommandRefused", "s"},
    {"KeepAlivesWithheld", "b"},
}};
constexpr const Member& member(Signal s) {
    return feederSignals[static_cast<std::size_t>(s)];
}
constexpr const char* name(Signal s) {
    return member(s).name;
}

// What every method (a device command) returns: the answer's payload, letter first, and its
// Unix time. The methods take no arguments.
inline constexpr const char* feederMethodReturns = "ayx";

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

// Whether `name` is a feeder's: the only KELP-6's, or one of a serial number (feederBusName).
inline bool isFeederName(std::string_view name) {
    const std::string_view base = feederBaseName;
    return name == base || (name.starts_with(base) && name.substr(base.size()).starts_with(".S"));
}

// Which of the feeders `running` serves the KELP-6 with USB serial number `serial` (empty: a
// client with no device in mind): the feeder of that serial number; else the feeder of the only
// KELP-6, when `onlyOneIsIt` says that its device has that serial number; else, with no serial
// number, the only feeder running (a template instance's, whose device is the only one fed).
// Empty when none is.
inline std::string feederServing(const std::vector<std::string>& running, const std::string& serial,
                                 const std::function<bool()>& onlyOneIsIt) {
    const auto runs = [&](const std::string& name) {
        return std::find(running.begin(), running.end(), name) != running.end();
    };
    if (const std::string own = feederBusName(serial); !own.empty() && runs(own)) return own;
    if (!serial.empty() && runs(feederBaseName) && onlyOneIsIt()) return feederBaseName;
    if (serial.empty() && running.size() == 1) return running.front();
    return {};
}

} // namespace kelp6::bus
