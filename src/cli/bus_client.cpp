/*
 * Asks the feeders on the system bus for what a single verb needs, over blocking calls that open a
 * connection each. runningFeeders finds them by name, feederFor picks the one for a device,
 * feederState reads its properties in one GetAll, and busCommand sends a command and waits for the
 * device's answer. Failures come back as values, an empty optional or an answer whose `ok` is
 * false. Replies are sd-bus messages that own the strings and bytes read from them, so data is
 * copied out before they are released.
 */
#include "bus_client.h"

#include "core/bus_names.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <systemd/sd-bus.h>

namespace kelp6::cli {
namespace {

struct BusCloser {
    void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

Bus openBus() {
    sd_bus* b = nullptr;
    if (sd_bus_open_system(&b) < 0) return nullptr;
    return Bus(b);
}

// Reads one property of the GetAll reply's dictionary entry, whatever its type.
int readEntry(sd_bus_message* m, FeederState& s) {
    // Expects the message to stand inside a dictionary entry, and leaves it there once the variant
    // is read; feederState closes the entry.
    const char* key = nullptr;
    int r = sd_bus_message_read(m, "s", &key);
    if (r < 0) return r;
    const char* type = nullptr;
    r = sd_bus_message_peek_type(m, nullptr, &type);
    if (r < 0) return r;
    r = sd_bus_message_enter_container(m, 'v', type);
    if (r < 0) return r;
    const std::string k = key;
    const std::string t = type;
    auto str = [&](std::string& out) {
        const char* v = nullptr;
        const int rr = sd_bus_message_read(m, "s", &v);
        if (rr >= 0) out = v;
        return rr;
    };
    // sd-bus writes a whole int for 'b', so reading straight into a bool would overwrite the
    // memory next to it.
    auto flag = [&](bool& out) {
        int v = 0;
        const int rr = sd_bus_message_read(m, "b", &v);
        out = v;
        return rr;
    };
    // Name and type must both match. A property that is unknown or has another type is skipped, so
    // that its field keeps its default and the rest of the reply can still be read.
    if (k == "Port" && t == "s")
        r = str(s.port);
    else if (k == "Serial" && t == "s")
        r = str(s.serial);
    else if (k == "LastReset" && t == "s")
        r = str(s.lastReset);
    else if (k == "Status" && t == "s")
        r = str(s.status);
    else if (k == "State" && t == "s")
        r = str(s.state);
    else if (k == "Connected" && t == "b")
        r = flag(s.connected);
    else if (k == "Feeding" && t == "b")
        r = flag(s.feeding);
    else if (k == "DryRun" && t == "b")
        r = flag(s.dryRun);
    else if (k == "LastKeepAliveAnswer" && t == "t")
        r = sd_bus_message_read(m, "t", &s.lastKeepAliveAnswerUs);
    else if (k == "LastTemperatureTime" && t == "t")
        r = sd_bus_message_read(m, "t", &s.lastTemperatureUs);
    else if (k == "LastTemperature" && t == "d")
        r = sd_bus_message_read(m, "d", &s.lastTemperature);
    else
        r = sd_bus_message_skip(m, type);
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

} // namespace

std::optional<std::vector<std::string>> runningFeeders() {
    Bus bus = openBus();
    if (!bus) return std::nullopt;
    char** names = nullptr;
    if (sd_bus_list_names(bus.get(), &names, nullptr) < 0) return std::nullopt;
    std::vector<std::string> out;
    const std::string base = feederBaseName;
    // The array and its strings are the caller's to free, so each name is freed whether it matches
    // or not.
    for (char** n = names; n && *n; ++n) {
        const std::string name = *n;
        // With a base name of B, "B" and "B.S12" are taken, "B.X" and "BS12" are not. Searching
        // backwards from position 0 tests the beginning only.
        if (name == base || name.rfind(base + ".S", 0) == 0) out.push_back(name);
        std::free(*n);
    }
    std::free(names);
    std::sort(out.begin(), out.end());
    return out;
}

// Goes from the surest match to the loosest. An empty result also stands for a bus that cannot be
// reached, so the caller cannot tell that from a missing feeder.
std::optional<std::string> feederFor(const std::string& serial) {
    const auto running = runningFeeders();
    if (!running) return std::nullopt;
    const std::string want = feederBusName(serial);
    if (!want.empty() && std::find(running->begin(), running->end(), want) != running->end())
        return want;
    // A feeder of the only KELP-6 answers for a serial number when that is its device's.
    if (!serial.empty() && std::find(running->begin(), running->end(),
                                     std::string(feederBaseName)) != running->end()) {
        std::string error;
        // The device's serial number is read from the feeder itself, over one more connection. A
        // state that cannot be read counts as no match, and its error text is dropped.
        if (const auto s = feederState(feederBaseName, error); s && s->serial == serial)
            return std::string(feederBaseName);
    }
    // No device named, and one feeder of a template instance runs: its device is the only one
    // fed, as a verb would find it alone. Several: the verb asks for --serial itself.
    if (serial.empty() && running->size() == 1) return running->front();
    // Reached also when a serial number was given and no feeder has it, even if just one other
    // runs: the command must not go to another device.
    return std::nullopt;
}

std::optional<FeederState> feederState(const std::string& name, std::string& error) {
    Bus bus = openBus();
    if (!bus) {
        error = "the system bus cannot be reached";
        return std::nullopt;
    }
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus.get(), name.c_str(), feederObjectPath,
                               "org.freedesktop.DBus.Properties", "GetAll", &e, &reply, "s",
                               feederInterface);
    if (r < 0) {
        error = e.message ? e.message : std::strerror(-r);
        sd_bus_error_free(&e);
        return std::nullopt;
    }
    FeederState s;
    s.name = name;
    r = sd_bus_message_enter_container(reply, 'a', "{sv}");
    // Entering gives a positive number for an entry, 0 at the array's end and a negative one on
    // failure. After a whole reply `r` is therefore 0, and the check below the loop catches a
    // failure at any step.
    while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'e', "sv")) > 0) {
        r = readEntry(reply, s);
        if (r >= 0) r = sd_bus_message_exit_container(reply);
    }
    sd_bus_message_unref(reply);
    if (r < 0) {
        error = std::string("its answer could not be read: ") + std::strerror(-r);
        return std::nullopt;
    }
    return s;
}

BusAnswer busCommand(const std::string& name, std::uint8_t letter, bool interactive) {
    BusAnswer a;
    const char* method = feederMethod(letter);
    Bus bus = openBus();
    if (!method || !bus) {
        a.error = "org.freedesktop.DBus.Error.Failed";
        a.message = !method ? "no such command" : "the system bus cannot be reached";
        return a;
    }
    // Sets the flag in the outgoing message that the feeder passes on to polkit; without it polkit
    // may not open a dialog.
    sd_bus_set_allow_interactive_authorization(bus.get(), interactive);
    // 120,000,000 microseconds are 120 seconds. They cover polkit's wait and the device's
    // together, since the feeder replies only after both.
    sd_bus_set_method_call_timeout(bus.get(), 120'000'000); // time to type a password
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus.get(), name.c_str(), feederObjectPath, feederInterface, method,
                               &e, &reply, "");
    if (r < 0) {
        a.error = e.name ? e.name : "org.freedesktop.DBus.Error.Failed";
        a.message = e.message ? e.message : std::strerror(-r);
        sd_bus_error_free(&e);
        return a;
    }
    const void* data = nullptr;
    std::size_t size = 0;
    // Read in the order in which the feeder writes them, the bytes and then the time.
    r = sd_bus_message_read_array(reply, 'y', &data, &size);
    if (r >= 0) r = sd_bus_message_read(reply, "x", &a.time);
    // An empty payload counts as a failure, because an answer begins with its letter. `data`
    // points into the reply, so the bytes are copied before it is released.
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

} // namespace kelp6::cli
