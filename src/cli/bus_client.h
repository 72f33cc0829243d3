#pragma once
// kelp6ctl's verbs as clients of the feeders on the system bus (docs/dbus.md): which feeders run,
// their state, and a command sent through one of them. Each call opens its own connection and
// waits for its answer: for one-shot commands, not for the feeder itself.
#include "utils/bytes.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelp6::cli {

struct FeederState {
    std::string name; // its bus name
    std::string port, serial, lastReset, status;
    std::string state; // armed, disarmed, withholding, waiting; empty from a feeder that has none
    bool connected = false, feeding = false, dryRun = false;
    std::uint64_t lastKeepAliveAnswerUs = 0, lastTemperatureUs = 0;
    double lastTemperature = 0;
};

struct BusAnswer {
    bool ok = false;
    Bytes payload;         // the device's answer, letter first
    std::int64_t time = 0; // when it arrived (Unix seconds)
    std::string error;     // the D-Bus error name when not ok
    std::string message;   // its text
};

// The bus names of the feeders running now, sorted; nullopt when the bus cannot be reached.
std::optional<std::vector<std::string>> runningFeeders();
// The feeder that owns the device a verb names: the one of `serial`; with no serial, the one of
// the only KELP-6, else the only feeder running; nullopt when none runs (or there is no bus).
std::optional<std::string> feederFor(const std::string& serial);
// The state of the feeder `name`; nullopt with `error` set when it cannot be read.
std::optional<FeederState> feederState(const std::string& name, std::string& error);
// Sends the command `letter` through the feeder `name` and waits for the answer. polkit may ask
// the user to authenticate (`interactive`), for up to two minutes.
BusAnswer busCommand(const std::string& name, std::uint8_t letter, bool interactive = true);

} // namespace kelp6::cli
