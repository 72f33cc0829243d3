#pragma once
// kelp6ctl's verbs as clients of the feeders on the system bus (docs/dbus.md): which feeders run,
// their state, and a command sent through one of them. Each call opens its own connection and
// waits for its answer: for one-shot commands, not for the feeder itself. No step waits past the
// verb's deadline (BusDeadline): a bus daemon that hangs ends the verb with a message, never
// holds it.
#include "bus/feeder1.h"
#include "utils/bytes.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelp6::bus {

// A feeder as a verb sees it: its bus name and its properties.
struct FeederState : FeederProperties {
    std::string name;
};

// When a verb's steps on the bus must have ended: busClientBound (10 s) from its start, or
// KELP6CTL_BUS_DEADLINE_MS milliseconds when that is set (the tests' stopped bus daemon then
// need not keep them waiting for 10 s; only the verbs read it).
class BusDeadline {
  public:
    BusDeadline();
    explicit BusDeadline(std::chrono::milliseconds total);
    // What is left of it; zero once it has passed.
    std::chrono::microseconds left() const;
    std::chrono::milliseconds total() const { return total_; }
    // "the system bus did not answer within 10 s"
    std::string noAnswerText() const;

  private:
    std::chrono::milliseconds total_;
    std::chrono::steady_clock::time_point end_;
};

// Why a step on the bus came to nothing.
struct BusError {
    enum Kind {
        none,
        unreachable, // no bus to connect to: no feeder can run there either
        timedOut,    // the bus daemon (or the feeder) did not answer before the deadline
        failed,      // it answered with an error
    } kind = none;
    std::string text;
};

struct BusAnswer {
    bool ok = false;
    Bytes payload;         // the device's answer, letter first
    std::int64_t time = 0; // when it arrived (Unix seconds)
    std::string error;     // the D-Bus error name when not ok
    std::string message;   // its text
    bool timedOut = false; // no answer came in time (the error is then Timeout)
};

// The bus names of the feeders running now, sorted; nullopt with `error` set when the bus cannot
// be reached or does not answer in time.
std::optional<std::vector<std::string>> runningFeeders(const BusDeadline& deadline = {},
                                                       BusError* error = nullptr);
// The feeder that owns the device a verb names: the one of `serial`; with no serial, the one of
// the only KELP-6, else the only feeder running; nullopt when none runs, or with `error` set when
// the bus could not tell.
std::optional<std::string> feederFor(const std::string& serial, const BusDeadline& deadline = {},
                                     BusError* error = nullptr);
// The state of the feeder `name`; nullopt with `error` set when it cannot be read.
std::optional<FeederState> feederState(const std::string& name, BusError& error,
                                       const BusDeadline& deadline = {});
// Sends the command `letter` through the feeder `name` and waits for the answer: what is left of
// the deadline and the device's answer time. `mayAsk` is called once the connection is up, just
// before the call: true when polkit may ask the user for a password (an authentication agent of
// the verb's own runs now), and the call then waits as long as the feeder waits for that
// (feederAskingCallBound); false, and polkit answers from what it knows.
BusAnswer busCommand(const std::string& name, std::uint8_t letter, const BusDeadline& deadline,
                     const std::function<bool()>& mayAsk);

} // namespace kelp6::bus
