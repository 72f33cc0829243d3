/*
 * Ties the feeder's contract to sd-bus in both directions. feederVtable turns the contract's
 * tables into the one sd-bus reads, with getProperty and onMethod as the ways back into Impl.
 * Outward, setState replaces the state that getProperty serves and announces what differs, while
 * signal first settles the calls waiting for the device and then emits the link's event. Without a
 * bus both skip only the emitting: the state is still stored and the waiting calls are still
 * settled.
 */
#include "feeder_bus_impl.h"

#include <cmath>
#include <vector>

namespace kelp6::bus {
namespace {

// The type string comes from the contract, so the value passed in each case must fit that
// signature: it goes through C variable arguments, which convert nothing. Booleans go as int, the
// form sd-bus reads for 'b'.
int getProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                void* userdata, sd_bus_error*) {
    const auto& impl = *static_cast<FeederBus::Impl*>(userdata);
    const FeederProperties& s = impl.state;
    const std::optional<Property> p = propertyNamed(property);
    if (!p) return -ENOENT;
    const char* type = member(*p).signature;
    switch (*p) {
    case Property::port:
        return sd_bus_message_append(reply, type, s.port.c_str());
    case Property::serial:
        return sd_bus_message_append(reply, type, s.serial.c_str());
    case Property::connected:
        return sd_bus_message_append(reply, type, int(s.connected));
    case Property::feeding:
        return sd_bus_message_append(reply, type, int(s.feeding));
    case Property::dryRun:
        return sd_bus_message_append(reply, type, int(s.dryRun));
    case Property::lastKeepAliveAnswer:
        // Asked for at each read instead of being kept in `state`, which is why setState does not
        // compare it. Without a callback the value is 0.
        return sd_bus_message_append(
            reply, type, impl.opt.lastAnswerUs ? impl.opt.lastAnswerUs() : std::uint64_t{0});
    case Property::lastTemperature:
        // A time of 0 means that no temperature has come yet. NaN is shown then, since 0 would
        // pass for a reading.
        return sd_bus_message_append(reply, type, s.lastTemperatureUs ? s.lastTemperature : NAN);
    case Property::lastTemperatureTime:
        return sd_bus_message_append(reply, type, s.lastTemperatureUs);
    case Property::lastReset:
        return sd_bus_message_append(reply, type, s.lastReset.c_str());
    case Property::status:
        return sd_bus_message_append(reply, type, s.status.c_str());
    case Property::state:
        return sd_bus_message_append(reply, type, s.state.c_str());
    }
    return -ENOENT;
}

int onMethod(sd_bus_message* m, void* userdata, sd_bus_error*) {
    return static_cast<FeederBus::Impl*>(userdata)->onCall(m);
}

} // namespace

// The interface for sd-bus, made from the contract's tables.
const sd_bus_vtable* feederVtable() {
    // Built on the first call and kept for the rest of the program. sd-bus goes on using the array
    // it was given, so the vector must not grow or go away later.
    static const std::vector<sd_bus_vtable> table = [] {
        std::vector<sd_bus_vtable> t{SD_BUS_VTABLE_START(0)};
        for (std::size_t i = 0; i < feederProperties.size(); ++i) {
            // The index is cast to Property below, so feederProperties must keep the enumeration's
            // order, or the flags land on the wrong property.
            const Member& p = feederProperties[i];
            // The last keep-alive answer changes every few seconds, and KeepAliveAnswered tells
            // as much: introspected as EmitsChangedSignal false.
            const std::uint64_t flags =
                static_cast<Property>(i) == Property::lastKeepAliveAnswer
                    ? 0
                    : static_cast<std::uint64_t>(SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE);
            t.push_back(SD_BUS_PROPERTY(p.name, p.signature, getProperty, 0, flags));
        }
        for (const Member& s : feederSignals)
            t.push_back(SD_BUS_SIGNAL(s.name, s.signature, 0));
        // Unprivileged as the bus library counts it: who may call is polkit's to say.
        for (const Command& c : commands)
            t.push_back(SD_BUS_METHOD(c.method, "", feederMethodReturns, onMethod,
                                      SD_BUS_VTABLE_UNPRIVILEGED));
        t.push_back(SD_BUS_VTABLE_END);
        return t;
    }();
    return table.data();
}

void FeederBus::Impl::setState(const FeederProperties& s) {
    std::vector<const char*> changed;
    auto note = [&](bool differs, Property p) {
        if (differs) changed.push_back(name(p));
    };
    note(s.port != state.port, Property::port);
    note(s.serial != state.serial, Property::serial);
    note(s.connected != state.connected, Property::connected);
    note(s.feeding != state.feeding, Property::feeding);
    note(s.dryRun != state.dryRun, Property::dryRun);
    // A new time alone is enough: when the first reading is 0 degrees, the stored number stays 0,
    // but the property goes from NaN to 0.
    note(s.lastTemperatureUs != state.lastTemperatureUs ||
             s.lastTemperature != state.lastTemperature,
         Property::lastTemperature);
    note(s.lastTemperatureUs != state.lastTemperatureUs, Property::lastTemperatureTime);
    note(s.lastReset != state.lastReset, Property::lastReset);
    note(s.status != state.status, Property::status);
    note(s.state != state.state, Property::state);
    // Stored before the announcement, because sd-bus calls getProperty for the values it puts in
    // the signal. The other way round it would send the old ones.
    state = s;
    if (!bus || changed.empty()) return;
    // sd-bus finds the end of the list by its null pointer.
    changed.push_back(nullptr);
    sd_bus_emit_properties_changed_strv(bus, feederObjectPath, feederInterface,
                                        const_cast<char**>(changed.data()));
}

void FeederBus::Impl::signal(const LinkEvent& e, std::uint64_t atUs) {
    // The payload's first byte is the letter that pairs a report with the calls waiting for it.
    if (e.kind == LinkEvent::report && !e.payload.empty()) answer(e.payload[0], e.payload, e.at);
    // Only calls sent to the device lose their answer with the link. Those still at polkit stay,
    // and meet the connection check in onAuthorised.
    if (e.kind == LinkEvent::disconnected)
        for (auto it = pending.begin(); it != pending.end();) {
            auto next = std::next(it);
            if (it->sent) fail(it, feederErrorNotConnected, "The link was lost before the answer");
            it = next;
        }
    if (!bus) return;
    // `args` must match the contract's signature in number and type, strings as C strings and
    // booleans as int.
    const auto emitSignal = [&](Signal sig, auto... args) {
        sd_bus_emit_signal(bus, feederObjectPath, feederInterface, name(sig), member(sig).signature,
                           args...);
    };
    switch (e.kind) {
    // Put together by hand, because the payload's length is known only at run time, and emitSignal
    // would need every byte as an argument of its own.
    case LinkEvent::report: {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_signal(bus, &m, feederObjectPath, feederInterface,
                                          name(Signal::report));
        if (r >= 0) r = sd_bus_message_append_array(m, 'y', e.payload.data(), e.payload.size());
        if (r >= 0) r = sd_bus_message_append(m, "x", static_cast<std::int64_t>(e.at));
        if (r >= 0) sd_bus_send(bus, m, nullptr);
        sd_bus_message_unref(m);
        // A keep-alive's answer goes out twice, as the plain report above and then as a signal
        // with its time in microseconds.
        if (!e.payload.empty() && e.payload[0] == keepAliveLetter)
            emitSignal(Signal::keepAliveAnswered, atUs);
        break;
    }
    case LinkEvent::connected:
        emitSignal(Signal::connected, e.port.c_str(), e.serial.c_str(), int(e.flag));
        break;
    case LinkEvent::disconnected:
        emitSignal(Signal::disconnected, endCauseName(e.cause), e.err);
        break;
    case LinkEvent::waiting:
        emitSignal(Signal::waiting);
        break;
    case LinkEvent::refused:
        emitSignal(Signal::commandRefused, e.text.c_str());
        break;
    case LinkEvent::withheld:
        emitSignal(Signal::keepAlivesWithheld, int(e.flag));
        break;
    }
}

} // namespace kelp6::bus
