#pragma once
// The bus thread's side of FeederBus, in three parts: the connection and the thread's loop
// (feeder_bus.cpp), the interface's properties and signals (feeder_bus_interface.cpp), and the
// calls that wait for polkit and then for the device (feeder_bus_calls.cpp).
#include "feeder_bus.h"

#include "slip/messages.h"
#include "utils/log.h"

#include <chrono>
#include <list>
#include <string>
#include <sys/types.h>
#include <systemd/sd-bus.h>

namespace kelp6::bus {

using Clock = std::chrono::steady_clock;

// A call waiting for polkit's answer, then for the device's.
struct Pending {
    FeederBus::Impl* impl;
    sd_bus_message* call; // referenced until answered
    std::string sender;
    const Command* method;
    bool root = false; // the caller's effective user is root
    uid_t uid = static_cast<uid_t>(-1);
    sd_bus_slot* authSlot = nullptr;
    bool sent = false; // authorised and queued to the device
    Clock::time_point deadline{};
};

struct FeederBus::Impl {
    explicit Impl(FeederBusOptions o) : opt(std::move(o)) {}
    ~Impl() { drop(); }

    FeederBusOptions opt;
    sd_bus* bus = nullptr;
    sd_bus_slot* vtable = nullptr;
    FeederProperties state;
    std::list<Pending> pending;
    Clock::time_point nextTry{};
    bool outage = false;      // said already: the tries that follow say nothing until one works
    bool nameRefused = false; // the name is another's: the bus is let go, and tried again later

    // The first word of an outage: the bus cannot be reached, its name is taken, or it went.
    void say(const std::string& what) {
        if (outage) return;
        outage = true;
        logPrintln(what);
    }

    void tryConnect();
    static int onNameAnswer(sd_bus_message* reply, void* userdata, sd_bus_error*);
    void drop();
    void process();
    int onCall(sd_bus_message* m);
    void onAuthorised(Pending& p, sd_bus_message* reply);
    void fail(std::list<Pending>::iterator it, const char* error, const std::string& text);
    void answer(std::uint8_t letter, ByteView payload, std::time_t at);
    void expire();
    void setState(const FeederProperties& s);
    // `atUs`: a keep-alive answer's Unix time in microseconds.
    void signal(const LinkEvent& e, std::uint64_t atUs);
    Clock::time_point due() const;
};

// sd-bus's table of the interface, made from the contract's (feeder1.h).
const sd_bus_vtable* feederVtable();

} // namespace kelp6::bus
