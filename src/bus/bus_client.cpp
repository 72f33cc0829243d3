#include "bus_client.h"

#include "bus/feeder1.h"
#include "slip/messages.h"
#include "utils/seconds_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <systemd/sd-bus.h>

namespace kelp6::bus {

using namespace std::chrono;

namespace {

milliseconds deadlineFromEnvironment() {
    // For the tests: a bus daemon they stop need not hold them for 10 s.
    if (const char* ms = std::getenv("KELP6CTL_BUS_DEADLINE_MS")) {
        char* end = nullptr;
        const long long n = std::strtoll(ms, &end, 10);
        if (end != ms && *end == '\0' && n > 0 && n <= 3'600'000) return milliseconds(n);
    }
    return busClientBound;
}

} // namespace

BusDeadline::BusDeadline() : BusDeadline(deadlineFromEnvironment()) {}

BusDeadline::BusDeadline(milliseconds total) : total_(total), end_(steady_clock::now() + total) {}

microseconds BusDeadline::left() const {
    return std::max(microseconds(0), duration_cast<microseconds>(end_ - steady_clock::now()));
}

std::string BusDeadline::noAnswerText() const {
    return "the system bus did not answer within " + secondsText(total_);
}

namespace {

// Closed without flushing: every call waited for its answer, so nothing of ours is left to
// write, and a flush would wait on a bus daemon that does not read.
struct BusCloser {
    void operator()(sd_bus* b) const { sd_bus_close_unref(b); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

// A connection to the system bus, as sd_bus_open_system() makes one, but whose handshake with the
// bus daemon waits no longer than the deadline: sd_bus_open_system() would leave it to the first
// call, which waits for it up to sd-bus's own 90 s besides its own time-out.
Bus openBus(const BusDeadline& deadline, BusError& error) {
    sd_bus* raw = nullptr;
    int r = sd_bus_new(&raw);
    if (r < 0) {
        error = {BusError::failed,
                 std::string("cannot make a bus connection: ") + std::strerror(-r)};
        return nullptr;
    }
    Bus bus(raw);
    // Where every client library looks for the system bus.
    const char* address = secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    r = sd_bus_set_address(raw,
                           address && *address ? address : "unix:path=/run/dbus/system_bus_socket");
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
    while (r >= 0 && (r = sd_bus_is_ready(raw)) == 0) {
        r = sd_bus_process(raw, nullptr);
        if (r != 0) continue; // something done, or failed: looked at again
        const microseconds left = deadline.left();
        if (left.count() == 0) {
            error = {BusError::timedOut, deadline.noAnswerText()};
            return nullptr;
        }
        r = sd_bus_wait(raw, static_cast<std::uint64_t>(left.count()));
    }
    if (r < 0) {
        error = {BusError::unreachable,
                 std::string("the system bus cannot be reached: ") + std::strerror(-r)};
        return nullptr;
    }
    return bus;
}

// The next call on `bus` waits no longer than the deadline leaves (sd-bus's own default is
// 25 s); false, with `error` set, once it has passed.
bool boundNextCall(sd_bus* bus, const BusDeadline& deadline, BusError& error) {
    const microseconds left = deadline.left();
    if (left.count() == 0) {
        error = {BusError::timedOut, deadline.noAnswerText()};
        return false;
    }
    sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(left.count()));
    return true;
}

// What a failed call to `who` says: that it timed out, or its error's text.
BusError callError(int r, const sd_bus_error& e, const char* who, const BusDeadline& deadline) {
    if (r == -ETIMEDOUT || sd_bus_error_has_name(&e, SD_BUS_ERROR_TIMEOUT))
        return {BusError::timedOut,
                std::string(who) + " did not answer within " + secondsText(deadline.total())};
    return {BusError::failed, e.message ? e.message : std::strerror(-r)};
}

int readString(sd_bus_message* m, std::string& out) {
    const char* v = nullptr;
    const int r = sd_bus_message_read(m, "s", &v);
    if (r >= 0) out = v;
    return r;
}

int readFlag(sd_bus_message* m, bool& out) {
    int v = 0;
    const int r = sd_bus_message_read(m, "b", &v);
    out = v;
    return r;
}

// Reads the value of property `p`, of the type the contract gives it, into `s`.
int readValue(sd_bus_message* m, Property p, FeederProperties& s) {
    const char* type = member(p).signature;
    switch (p) {
    case Property::port:
        return readString(m, s.port);
    case Property::serial:
        return readString(m, s.serial);
    case Property::lastReset:
        return readString(m, s.lastReset);
    case Property::status:
        return readString(m, s.status);
    case Property::state:
        return readString(m, s.state);
    case Property::connected:
        return readFlag(m, s.connected);
    case Property::feeding:
        return readFlag(m, s.feeding);
    case Property::dryRun:
        return readFlag(m, s.dryRun);
    case Property::lastKeepAliveAnswer:
        return sd_bus_message_read(m, type, &s.lastKeepAliveAnswerUs);
    case Property::lastTemperatureTime:
        return sd_bus_message_read(m, type, &s.lastTemperatureUs);
    case Property::lastTemperature:
        return sd_bus_message_read(m, type, &s.lastTemperature);
    }
    return -EINVAL;
}

// Reads one property of the GetAll reply's dictionary entry, whatever its type: one of a later
// version, or of another type than the contract's, is skipped.
int readEntry(sd_bus_message* m, FeederState& s) {
    const char* key = nullptr;
    int r = sd_bus_message_read(m, "s", &key);
    if (r < 0) return r;
    const char* type = nullptr;
    r = sd_bus_message_peek_type(m, nullptr, &type);
    if (r < 0) return r;
    r = sd_bus_message_enter_container(m, 'v', type);
    if (r < 0) return r;
    const std::optional<Property> p = propertyNamed(key);
    if (p && std::string_view(type) == member(*p).signature)
        r = readValue(m, *p, s);
    else
        r = sd_bus_message_skip(m, type);
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

} // namespace

std::optional<std::vector<std::string>> runningFeeders(const BusDeadline& deadline,
                                                       BusError* error) {
    BusError ignored;
    BusError& err = error ? *error : ignored;
    Bus bus = openBus(deadline, err);
    if (!bus || !boundNextCall(bus.get(), deadline, err)) return std::nullopt;
    char** names = nullptr;
    if (const int r = sd_bus_list_names(bus.get(), &names, nullptr); r < 0) {
        const sd_bus_error none = SD_BUS_ERROR_NULL;
        err = callError(r, none, "the system bus", deadline);
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (char** n = names; n && *n; ++n) {
        if (isFeederName(*n)) out.push_back(*n);
        std::free(*n);
    }
    std::free(names);
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<std::string> feederFor(const std::string& serial, const BusDeadline& deadline,
                                     BusError* error) {
    const auto running = runningFeeders(deadline, error);
    if (!running) return std::nullopt;
    // The feeder of the only KELP-6 answers for a serial number when that is its device's.
    const std::string name = feederServing(*running, serial, [&] {
        BusError stateError;
        const auto s = feederState(feederBaseName, stateError, deadline);
        if (error && stateError.kind == BusError::timedOut) *error = stateError;
        return s && s->serial == serial;
    });
    if (!name.empty()) return name;
    return std::nullopt;
}

std::optional<FeederState> feederState(const std::string& name, BusError& error,
                                       const BusDeadline& deadline) {
    Bus bus = openBus(deadline, error);
    if (!bus || !boundNextCall(bus.get(), deadline, error)) return std::nullopt;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus.get(), name.c_str(), feederObjectPath,
                               "org.freedesktop.DBus.Properties", "GetAll", &e, &reply, "s",
                               feederInterface);
    if (r < 0) {
        error = callError(r, e, "the feeder service", deadline);
        sd_bus_error_free(&e);
        return std::nullopt;
    }
    FeederState s;
    s.name = name;
    r = sd_bus_message_enter_container(reply, 'a', "{sv}");
    while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'e', "sv")) > 0) {
        r = readEntry(reply, s);
        if (r >= 0) r = sd_bus_message_exit_container(reply);
    }
    sd_bus_message_unref(reply);
    if (r < 0) {
        error = {BusError::failed,
                 std::string("its answer could not be read: ") + std::strerror(-r)};
        return std::nullopt;
    }
    return s;
}

BusAnswer busCommand(const std::string& name, std::uint8_t letter, const BusDeadline& deadline,
                     const std::function<bool()>& mayAskNow) {
    BusAnswer a;
    const Command* command = commandFor(letter);
    const char* method = command ? command->method : nullptr;
    BusError error;
    Bus bus = method ? openBus(deadline, error) : nullptr;
    if (!bus) {
        a.error = error.kind == BusError::timedOut ? SD_BUS_ERROR_TIMEOUT : SD_BUS_ERROR_FAILED;
        a.message = !method ? "no such command" : error.text;
        a.timedOut = error.kind == BusError::timedOut;
        return a;
    }
    // Without an agent of the verb's own, polkit is not let ask: an agent of the desktop's
    // might show a dialog that outlives this call, and a password typed into it then would carry
    // out a command the verb had already reported as failed.
    const bool mayAsk = mayAskNow();
    sd_bus_set_allow_interactive_authorization(bus.get(), mayAsk);
    const microseconds wait =
        mayAsk ? duration_cast<microseconds>(feederAskingCallBound)
               : deadline.left() + duration_cast<microseconds>(feederAnswerBound);
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_call(bus.get(), &call, name.c_str(), feederObjectPath,
                                           feederInterface, method);
    if (r >= 0)
        r = sd_bus_call(bus.get(), call, static_cast<std::uint64_t>(wait.count()), &e, &reply);
    sd_bus_message_unref(call);
    if (r < 0) {
        a.timedOut = r == -ETIMEDOUT || sd_bus_error_has_name(&e, SD_BUS_ERROR_TIMEOUT);
        a.error = a.timedOut ? SD_BUS_ERROR_TIMEOUT : e.name ? e.name : SD_BUS_ERROR_FAILED;
        a.message = a.timedOut ? "it did not answer within " +
                                     secondsText(duration_cast<milliseconds>(wait))
                    : e.message ? e.message
                                : std::strerror(-r);
        sd_bus_error_free(&e);
        return a;
    }
    const void* data = nullptr;
    std::size_t size = 0;
    r = sd_bus_message_read_array(reply, 'y', &data, &size);
    if (r >= 0) r = sd_bus_message_read(reply, "x", &a.time);
    if (r >= 0 && size > 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        a.payload.assign(bytes, bytes + size);
        a.ok = true;
    } else {
        a.error = "org.freedesktop.DBus.Error.InvalidSignature";
        a.message = "the feeder's answer could not be read";
    }
    sd_bus_message_unref(reply);
    return a;
}

} // namespace kelp6::bus
