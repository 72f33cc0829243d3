#include "verbs.h"

#include "bus/bus_client.h"
#include "bus/feeder1.h"
#include "choose.h"
#include "core/device.h"
#include "core/ports.h"
#include "core/reader.h"
#include "core/request.h"
#include "core/serial_port.h"
#include "slip/messages.h"
#include "tty_agent.h"
#include "utils/render.h"
#include "utils/round.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

namespace kelp6::cli {

using namespace bus;

namespace {

using Json = nlohmann::ordered_json;

// One line of JSON; bytes that are not UTF-8 (a device's or the system's) become U+FFFD.
std::string jsonLine(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string answerJson(std::uint8_t letter, ByteView rest, std::time_t now) {
    Json out = {{"report", std::string(1, static_cast<char>(letter))}, {"time", displayTime(now)}};
    if (letter == 'T') {
        const auto celsius = temperatureCelsius(rest);
        out["temperature_celsius"] = celsius ? Json(roundHalfAway(*celsius * 10) / 10) : Json();
    } else if (letter == 'L') {
        Json records = Json::array();
        for (const logType& rec : logRecords(rest))
            records.push_back({{"unix_time", rec.ts}, {"kind", eventName(rec.value)}});
        out["records"] = std::move(records);
    }
    return jsonLine(out);
}

std::string answerText(ByteView payload, std::time_t now) {
    std::string text = reportText(payload, now).value_or("");
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

void printAnswer(ByteView payload, std::time_t at, bool json) {
    if (json) {
        std::printf("%s\n", answerJson(payload[0], payload.subspan(1), at).c_str());
        return;
    }
    const std::string text = answerText(payload, at);
    if (!text.empty()) std::printf("%s\n", text.c_str());
}

// How long a verb waits for its authentication agent to register with polkit, at most.
constexpr std::chrono::milliseconds agentBound{5000};

// The command through the feeder that owns the device; polkit decides whether this user may. On
// a terminal, a command that changes the guard has an authentication agent of its own there, so
// that polkit can ask the user for an administrator's password. The agent is started once the
// bus has answered (its registration is no step of the verb's own on the bus), for no longer
// than the verb's bus deadline, and ends with the call.
int throughFeeder(const std::string& feeder, std::uint8_t letter, bool json,
                  const BusDeadline& deadline) {
    std::optional<TtyAgent> agent;
    const BusAnswer a = busCommand(feeder, letter, deadline, [&] {
        const Command* c = commandFor(letter);
        if (!c || !c->changesTheGuard || !wantsTtyAgent()) return false;
        agent.emplace(std::min(agentBound, deadline.total()));
        return agent->running();
    });
    agent.reset(); // no one is asked anything any more
    if (a.ok && a.payload[0] == letter) {
        printAnswer(a.payload, static_cast<std::time_t>(a.time), json);
        return ok;
    }
    std::fprintf(stderr, "kelp6ctl: the feeder service (%s) %s: %s\n", feeder.c_str(),
                 a.error == busErrorAccessDenied ? "refused" : "failed",
                 a.ok ? "an answer to another command" : a.message.c_str());
    if (a.error == busErrorAccessDenied) return denied;
    if (a.error == feederErrorNotConnected) return noDevice;
    if (a.error == feederErrorNoAnswer) return noAnswer;
    if (a.error == busErrorLimitsExceeded) return limited;
    if (a.error == feederErrorRefused) return busy;
    return failure;
}

// The running feeder that owns the device the options name, if any; `error` says why none was
// found when the bus could not tell.
std::optional<std::string> owningFeeder(const std::string& port, const std::string& serial,
                                        const BusDeadline& deadline, BusError& error) {
    if (port.empty()) {
        const auto feeder = feederFor(serial, deadline, &error);
        // The only feeder running stands for "the only KELP-6" only while one is attached: with
        // another one there, unfed, the verb asks which (a reset test must not guess).
        if (feeder && serial.empty() && *feeder != feederBaseName &&
            !locate(DeviceId{}, enumerateSerialPorts()).several.empty())
            return std::nullopt;
        return feeder;
    }
    const auto running = runningFeeders(deadline, &error);
    if (!running) return std::nullopt;
    for (const std::string& name : *running) {
        BusError stateError;
        if (const auto s = feederState(name, stateError, deadline); s && s->port == port)
            return name;
        if (stateError.kind == BusError::timedOut) error = stateError;
    }
    return std::nullopt;
}

std::string microsText(std::uint64_t us) {
    return us ? displayTime(static_cast<std::time_t>(us / 1'000'000u)) : "none yet";
}

} // namespace

namespace {

const char* guardText(const std::string& state) {
    if (state == "armed") return "armed and fed";
    if (state == "disarmed") return "disarmed (the device's timer is stopped)";
    if (state == "withholding") return "withholding keep-alives: this machine will be reset";
    return "waiting for its device";
}

// One feeder's state, as `status` prints it.
void printFeeder(const FeederState& s, bool json) {
    const bool hasTemperature = s.lastTemperatureUs != 0 && std::isfinite(s.lastTemperature);
    if (json) {
        Json out = {{"name", s.name},
                    {"port", s.port},
                    {"serial", s.serial},
                    {"connected", s.connected},
                    {"feeding", s.feeding},
                    {"dry_run", s.dryRun},
                    {"state", s.state},
                    {"last_keep_alive_answer",
                     s.lastKeepAliveAnswerUs ? Json(s.lastKeepAliveAnswerUs / 1e6) : Json()},
                    {"temperature_celsius",
                     hasTemperature ? Json(roundHalfAway(s.lastTemperature * 10) / 10) : Json()},
                    {"temperature_time", hasTemperature ? Json(s.lastTemperatureUs / 1e6) : Json()},
                    {"last_reset", s.lastReset},
                    {"status", s.status}};
        std::printf("%s\n", jsonLine(out).c_str());
        return;
    }
    char temperature[64] = "none yet";
    if (hasTemperature)
        std::snprintf(temperature, sizeof temperature, "%.1f C at %s", s.lastTemperature,
                      microsText(s.lastTemperatureUs).c_str());
    std::printf("%s\n  device: %s%s\n  guard: %s\n  %s, %s%s\n  last keep-alive answer: %s\n"
                "  temperature: %s\n  last reset: %s\n  status: %s\n",
                s.name.c_str(), s.port.empty() ? "(none yet)" : s.port.c_str(),
                s.serial.empty() ? "" : (" (" + s.serial + ")").c_str(), guardText(s.state),
                s.connected ? "connected" : "not connected",
                s.feeding ? "feeding" : "keep-alives withheld", s.dryRun ? ", dry run" : "",
                microsText(s.lastKeepAliveAnswerUs).c_str(), temperature, s.lastReset.c_str(),
                s.status.c_str());
}

} // namespace

int statusVerb(bool json) {
    const BusDeadline deadline;
    BusError error;
    const auto running = runningFeeders(deadline, &error);
    if (!running) {
        std::fprintf(stderr, "kelp6ctl: %s\n", error.text.c_str());
        return failure;
    }
    if (running->empty()) {
        std::fprintf(stderr, "kelp6ctl: no feeder service is running\n");
        return noDevice;
    }
    // The worst of the feeders: one that will have the machine reset, one that cannot be read,
    // one that guards nothing now.
    int status = ok;
    const auto worse = [&](int s) {
        static constexpr int order[] = {ok, notGuarding, failure, withholding};
        const auto rank = [](int e) {
            return std::find(std::begin(order), std::end(order), e) - std::begin(order);
        };
        if (rank(s) > rank(status)) status = s;
    };
    for (const std::string& name : *running) {
        auto s = feederState(name, error, deadline);
        if (!s) {
            std::fprintf(stderr, "kelp6ctl: %s: %s\n", name.c_str(), error.text.c_str());
            worse(failure);
            continue;
        }
        if (s->state.empty()) // a feeder that does not say
            s->state = !s->connected ? "waiting" : s->feeding ? "armed" : "withholding";
        worse(s->state == "armed" ? ok : s->state == "withholding" ? withholding : notGuarding);
        printFeeder(*s, json);
    }
    return status;
}

int listVerb(bool all, bool json, const Enumerator& enumerate) {
    const Enumeration e = enumerate();
    if (!e.ok) {
        std::fprintf(stderr, "kelp6ctl: %s\n", enumerationError(e).c_str());
        return failure;
    }
    for (const PortInfo& p : e.ports) {
        const bool kelp6 = isKelp6(p);
        if (!all && !kelp6) continue;
        if (json)
            std::printf("%s\n", jsonLine({{"name", p.name},
                                          {"serial", p.serial},
                                          {"vid", p.vid},
                                          {"pid", p.pid},
                                          {"kelp6", kelp6}})
                                    .c_str());
        else if (all)
            std::printf("%s\t%s\t%s:%s\t%s\n", p.name.c_str(), p.usb ? "usb" : "other",
                        p.vid.c_str(), p.pid.c_str(), p.serial.c_str());
        else
            std::printf("%s\t%s\n", p.name.c_str(), p.serial.c_str());
    }
    return ok;
}

int oneShotVerb(std::uint8_t letter, const std::string& portOption, const std::string& serial,
                bool json) {
    // A running feeder owns the device: the command goes through it.
    const BusDeadline deadline;
    BusError error;
    if (const auto feeder = owningFeeder(portOption, serial, deadline, error))
        return throughFeeder(*feeder, letter, json, deadline);
    // A bus that did not answer cannot tell whether a feeder runs: the port is tried all the
    // same. A running feeder holds its port for itself (a lock that holds for root too, and the
    // terminal's exclusive mode), so the open then fails as held by another program, and the
    // feeder's session is left as it was.
    if (error.kind == BusError::timedOut)
        std::fprintf(stderr, "kelp6ctl: %s; trying the port itself\n", error.text.c_str());
    std::string port;
    if (const Exit chosen = choosePort(portOption, serial, port); chosen != ok) return chosen;
    ConnectResult c = connect(port);
    if (!c.port) {
        if (c.err == EBUSY) {
            std::fprintf(stderr, "kelp6ctl: %s is held by another program\n", port.c_str());
            return busy;
        }
        std::fprintf(stderr, "kelp6ctl: cannot open %s: %s\n", port.c_str(), c.error.c_str());
        return c.err == ENOENT ? noDevice : failure;
    }
    const RequestResult r = request(c.port, letter, std::chrono::seconds(2));
    if (r.status == RequestResult::Status::noAnswer) {
        std::fprintf(stderr, "kelp6ctl: no answer from %s within 2 s\n", port.c_str());
        return noAnswer;
    }
    if (r.status != RequestResult::Status::answered) {
        std::fprintf(stderr, "kelp6ctl: %s: %s\n", port.c_str(), r.error.c_str());
        return failure;
    }
    printAnswer(r.payload, std::time(nullptr), json);
    return ok;
}

} // namespace kelp6::cli
