/*
 * Puts a feeder on the system bus as an object with properties, signals and methods that pass
 * commands to the device. One thread runs the connection: update() and event() only queue closures
 * and wake it through an eventfd, so Impl needs no lock of its own. A method call becomes a
 * Pending entry, waits for polkit's verdict in onAuthorised(), goes to opt.send, and is answered
 * when a report with the same letter comes in through event(). Refusals, time-outs and a lost link
 * end it through fail(). When the bus is lost the waiting calls are dropped, and run() connects
 * again later.
 */
#include "feeder_bus.h"

#include "core/bus_names.h"
#include "slip/messages.h"
#include "utils/log.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <vector>

namespace kelp6::cli {
namespace {

using Clock = std::chrono::steady_clock;

struct Method {
    const char* name;
    std::uint8_t letter;
    bool changesTheGuard; // needs the control action, not the read one
};
// The letter does two jobs: onAuthorised() sends it to the device, and answer() compares it with
// the first byte of a report to find the calls it settles. A method in feederVtable but not here
// would be refused by onCall() as unknown.
constexpr Method methods[] = {
    {"Temperature", 'T', false}, {"Log", 'L', false},      {"ResetTest", 'R', true},
    {"PowerTest", 'P', true},    {"StopTimer", 'S', true}, {"Reinit", 'E', true},
};

const Method* methodNamed(const char* name) {
    for (const Method& m : methods)
        if (name && std::strcmp(m.name, name) == 0) return &m;
    return nullptr;
}

// How long polkit may take: an administrator's password typed into an agent's dialog.
constexpr auto authTimeoutUs = static_cast<std::uint64_t>(
    std::chrono::duration_cast<std::chrono::microseconds>(feederAuthorisationBound).count());

} // namespace

// A call waiting for polkit's answer, then for the device's.
struct Pending {
    // The polkit callback gets only this entry as its userdata, so the entry carries the way back
    // to its owner.
    FeederBus::Impl* impl;
    sd_bus_message* call; // referenced until answered
    std::string sender;
    const Method* method;
    // Root's calls are left out of the count that opt.maxPending limits, and only root is let
    // through when polkit is absent.
    bool root = false; // the caller's effective user is root
    uid_t uid = static_cast<uid_t>(-1);
    // Holds the running polkit query. Dropping it cancels the query, so onAuthReply() is not
    // called later with a pointer to an erased entry; each path that erases an entry drops this
    // first.
    sd_bus_slot* authSlot = nullptr;
    bool sent = false; // authorised and queued to the device
    // Means something only once sent is true; the wait for polkit is limited by authTimeoutUs
    // instead.
    Clock::time_point deadline{};
};

struct FeederBus::Impl {
    explicit Impl(FeederBusOptions o) : opt(std::move(o)) {}
    ~Impl() { drop(); }

    FeederBusOptions opt;
    sd_bus* bus = nullptr;
    sd_bus_slot* vtable = nullptr;
    FeederBusState state;
    // A list, because each entry's address is handed to sd-bus as callback data and must not move
    // when other entries come and go. It holds entries only while bus is set, as drop() clears it.
    std::list<Pending> pending;
    // Starts at the clock's epoch, so the first pass of run() connects at once.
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
    void setState(const FeederBusState& s);
    void signal(const ServiceEvents::Event& e);
    Clock::time_point due() const;
};

namespace {

// Serves the properties of feederVtable from state. The type appended for a name must match the
// signature the table declares for it.
int getProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                void* userdata, sd_bus_error*) {
    const FeederBusState& s = static_cast<FeederBus::Impl*>(userdata)->state;
    const std::string p = property;
    if (p == "Port") return sd_bus_message_append(reply, "s", s.port.c_str());
    if (p == "Serial") return sd_bus_message_append(reply, "s", s.serial.c_str());
    if (p == "Connected") return sd_bus_message_append(reply, "b", int(s.connected));
    if (p == "Feeding") return sd_bus_message_append(reply, "b", int(s.feeding));
    if (p == "DryRun") return sd_bus_message_append(reply, "b", int(s.dryRun));
    if (p == "LastKeepAliveAnswer")
        return sd_bus_message_append(reply, "t", s.lastKeepAliveAnswerUs);
    // NaN means no reading yet: while lastTemperatureUs is 0, a client would otherwise get a
    // number that could pass for a measured one.
    if (p == "LastTemperature")
        return sd_bus_message_append(reply, "d", s.lastTemperatureUs ? s.lastTemperature : NAN);
    if (p == "LastTemperatureTime") return sd_bus_message_append(reply, "t", s.lastTemperatureUs);
    if (p == "LastReset") return sd_bus_message_append(reply, "s", s.lastReset.c_str());
    if (p == "Status") return sd_bus_message_append(reply, "s", s.status.c_str());
    if (p == "State") return sd_bus_message_append(reply, "s", s.state.c_str());
    return -ENOENT;
}

int onMethod(sd_bus_message* m, void* userdata, sd_bus_error*) {
    return static_cast<FeederBus::Impl*>(userdata)->onCall(m);
}

// sd-bus also calls this with an error reply of its own making when authTimeoutUs runs out, so a
// call that polkit never answers still ends in onAuthorised().
int onAuthReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* p = static_cast<Pending*>(userdata);
    p->impl->onAuthorised(*p, reply);
    return 0;
}

constexpr auto emits = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;
// Changes every few seconds, with each Report signal of a keep-alive answer, which tells as much.
constexpr auto quiet = 0; // introspected as EmitsChangedSignal false
// sd-bus keeps a pointer to this table, so it has to outlive the connection. setState() may
// announce only the names marked emits; LastKeepAliveAnswer is not one of them.
const sd_bus_vtable feederVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Port", "s", getProperty, 0, emits),
    SD_BUS_PROPERTY("Serial", "s", getProperty, 0, emits),
    SD_BUS_PROPERTY("Connected", "b", getProperty, 0, emits),
    SD_BUS_PROPERTY("Feeding", "b", getProperty, 0, emits),
    SD_BUS_PROPERTY("DryRun", "b", getProperty, 0, emits),
    SD_BUS_PROPERTY("LastKeepAliveAnswer", "t", getProperty, 0, quiet),
    SD_BUS_PROPERTY("LastTemperature", "d", getProperty, 0, emits),
    SD_BUS_PROPERTY("LastTemperatureTime", "t", getProperty, 0, emits),
    SD_BUS_PROPERTY("LastReset", "s", getProperty, 0, emits),
    SD_BUS_PROPERTY("Status", "s", getProperty, 0, emits),
    SD_BUS_PROPERTY("State", "s", getProperty, 0, emits),
    SD_BUS_SIGNAL("Report", "ayx", 0),
    SD_BUS_SIGNAL("Connected", "ssb", 0),
    SD_BUS_SIGNAL("Disconnected", "si", 0),
    SD_BUS_SIGNAL("Waiting", "", 0),
    SD_BUS_SIGNAL("CommandRefused", "s", 0),
    SD_BUS_SIGNAL("KeepAlivesWithheld", "b", 0),
    // Unprivileged as the bus library counts it: who may call is polkit's to say.
    SD_BUS_METHOD("Temperature", "", "ayx", onMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Log", "", "ayx", onMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ResetTest", "", "ayx", onMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("PowerTest", "", "ayx", onMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopTimer", "", "ayx", onMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Reinit", "", "ayx", onMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// The system bus, with no file descriptors passed: none of the feeder's methods takes one, and a
// client that sent some with each call it keeps waiting (an authentication that never ends)
// would hold them all in the feeder, until its health checks and systemd's notifications had
// none left to open. The bus daemon refuses such a message to the caller.
int openWithoutDescriptors(sd_bus** out) {
    sd_bus* b = nullptr;
    int r = sd_bus_new(&b);
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (r >= 0)
        r = sd_bus_set_address(b, address && *address ? address
                                                      : "unix:path=/run/dbus/system_bus_socket");
    // These settings have to come before sd_bus_start(): a connection already started refuses
    // them.
    if (r >= 0) r = sd_bus_negotiate_fds(b, 0);
    if (r >= 0) r = sd_bus_set_bus_client(b, 1);
    if (r >= 0) r = sd_bus_set_trusted(b, 0);
    if (r >= 0) r = sd_bus_start(b);
    if (r < 0) {
        // On failure the caller's pointer is left alone, so tryConnect() still holds null and does
        // not release this connection a second time.
        sd_bus_close_unref(b);
        return r;
    }
    *out = b;
    return r;
}

} // namespace

void FeederBus::Impl::tryConnect() {
    // Set before anything can fail, so that no outcome makes run() try again on its very next
    // pass.
    nextTry = Clock::now() + opt.retryEvery;
    sd_bus* b = nullptr;
    int r = openWithoutDescriptors(&b);
    if (r >= 0)
        r = sd_bus_add_object_vtable(b, &vtable, feederObjectPath, feederInterface, feederVtable,
                                     this);
    // Asked for without waiting on the answer: a bus daemon that hangs holds neither this thread
    // nor a stop. The answer comes through process().
    if (r >= 0) r = sd_bus_request_name_async(b, nullptr, opt.name.c_str(), 0, onNameAnswer, this);
    if (r < 0) {
        say(std::string("Cannot reach the system bus: ") + std::strerror(-r) +
            "; feeding all the same, trying again");
        vtable = sd_bus_slot_unref(vtable);
        // Closed without flushing, for the same reason: nothing queued on it is needed.
        sd_bus_close_unref(b);
        return;
    }
    // Kept although the name is not granted yet: run() has to poll this connection for the answer
    // to the name request to arrive.
    bus = b;
}

int FeederBus::Impl::onNameAnswer(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* impl = static_cast<Impl*>(userdata);
    // A bus that went before it answered: process() says it is lost.
    if (sd_bus_is_open(sd_bus_message_get_bus(reply)) <= 0) return 0;
    int err = 0;
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        err = sd_bus_message_get_errno(reply);
    } else {
        std::uint32_t answer = 0; // 1: the owner now, 4: already; 3: another has it
        const int r = sd_bus_message_read(reply, "u", &answer);
        // Turned into a positive errno: a read that returns -EBADMSG gives EBADMSG, answers 1 and
        // 4 give 0, and 3 gives EEXIST.
        err = r < 0 ? -r : answer == 1 || answer == 4 ? 0 : EEXIST;
    }
    if (err == 0) {
        // Cleared here and not when the connection comes up: a bus that can be reached but keeps
        // refusing the name would otherwise log the same line at each try.
        impl->outage = false;
        logPrintln("On the system bus as", impl->opt.name);
        return 0;
    }
    impl->say("Cannot take the bus name " + impl->opt.name + ": " + std::strerror(err) +
              (err == EEXIST ? " (another feeder has it)" : "") +
              "; feeding all the same, trying again");
    impl->nameRefused = true; // the bus is let go once its processing has returned
    return 0;
}

// Brings Impl back to its unconnected state. It may run with no bus at all, as from the destructor
// when no try has worked.
void FeederBus::Impl::drop() {
    // Calls still waiting cannot be answered on a bus that is gone, or going.
    for (Pending& p : pending) {
        if (bus && p.call)
            sd_bus_reply_method_errorf(p.call, SD_BUS_ERROR_NO_REPLY, "The feeder is stopping");
        sd_bus_slot_unref(p.authSlot);
        sd_bus_message_unref(p.call);
    }
    pending.clear();
    vtable = sd_bus_slot_unref(vtable);
    // Not flushed: what the socket has not taken stays unsent rather than hold a stop for a bus
    // daemon that hangs.
    bus = sd_bus_close_unref(bus);
}

void FeederBus::Impl::process() {
    if (!bus) return;
    for (;;) {
        // One call handles at most one message, and the callbacks such as onCall() and
        // onAuthReply() run inside it. The loop goes on until 0 says that there is nothing more to
        // do for now.
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            drop();
            say(std::string("Lost the system bus: ") + std::strerror(-r) +
                "; feeding all the same, trying again");
            // nextTry still dates from when this connection was made and may be long past;
            // counting from the loss makes the next try wait a full retryEvery.
            nextTry = Clock::now() + opt.retryEvery;
            return;
        }
        if (nameRefused) {
            // Left set, it would make the first process() on the next connection drop that one
            // too.
            nameRefused = false;
            drop();
            nextTry = Clock::now() + opt.retryEvery;
            return;
        }
        if (r == 0) return;
    }
}

// Goes through the cheap checks first: a known method, a free slot, a device present, and only
// then the question to polkit. A refusal before that point replies at once and leaves nothing in
// pending.
int FeederBus::Impl::onCall(sd_bus_message* m) {
    const Method* method = methodNamed(sd_bus_message_get_member(m));
    const char* sender = sd_bus_message_get_sender(m);
    if (!method || !sender)
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "No such method");
    // Counted by user, not by connection: one user's many connections share its slots. Root
    // has slots of its own that no other user can take, so no user can lock the admin out.
    sd_bus_creds* creds = nullptr;
    uid_t uid = static_cast<uid_t>(-1); // unknown: a user of its own, never root
    if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_EUID, &creds) < 0 ||
        sd_bus_creds_get_euid(creds, &uid) < 0)
        uid = static_cast<uid_t>(-1);
    sd_bus_creds_unref(creds);
    const bool root = uid == 0;
    // For a caller other than root, others includes its own calls as well: it is the total for all
    // users but root.
    long mine = 0, others = 0;
    for (const Pending& p : pending) {
        mine += p.uid == uid;
        others += !p.root;
    }
    // Say maxPending is 8 and maxPendingPerCaller 2: a user with one call waiting gets a second
    // while fewer than 8 non-root calls wait, but not a third. Root is measured against
    // maxPendingRoot alone.
    const bool full = root ? mine >= static_cast<long>(opt.maxPendingRoot)
                           : (others >= static_cast<long>(opt.maxPending) ||
                              mine >= static_cast<long>(opt.maxPendingPerCaller));
    if (full)
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_LIMITS_EXCEEDED,
                                          "Too many calls wait already; try again later");
    // Asked before polkit, so that nobody types a password for a command that cannot be sent.
    // onAuthorised() asks again, as the link may go while the dialog is open.
    if (!state.connected)
        return sd_bus_reply_method_errorf(m, feederErrorNotConnected,
                                          "The KELP-6 is not connected");

    // polkit decides, for the caller's connection to the bus as it stands now.
    pending.push_back({this, sd_bus_message_ref(m), sender, method, root, uid});
    Pending& p = pending.back();
    sd_bus_message* q = nullptr;
    const std::string& action = method->changesTheGuard ? opt.controlAction : opt.readAction;
    // polkit may open a dialog only if the caller allowed that in its own message. If not, the
    // verdict can be a challenge, which onAuthorised() words as "without authenticating".
    const unsigned flags = sd_bus_message_get_allow_interactive_authorization(m) > 0 ? 1u : 0u;
    int r = sd_bus_message_new_method_call(
        bus, &q, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
        "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    if (r >= 0)
        r = sd_bus_message_append(q, "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s", sender,
                                  action.c_str(), 0, flags, "");
    // Asynchronous, so that a dialog left open does not keep this thread from other calls, signals
    // and deadlines.
    if (r >= 0) r = sd_bus_call_async(bus, &p.authSlot, q, onAuthReply, &p, authTimeoutUs);
    sd_bus_message_unref(q);
    // The entry is in pending already, so it has to leave through fail(), which replies and erases
    // it; p must not be used after that.
    if (r < 0)
        fail(std::prev(pending.end()), SD_BUS_ERROR_ACCESS_DENIED,
             std::string("Cannot ask polkit: ") + std::strerror(-r));
    return 1; // answered later
}

void FeederBus::Impl::onAuthorised(Pending& p, sd_bus_message* reply) {
    // The callback knows only the entry's address, while fail() needs an iterator, so the entry is
    // found by identity. Each fail() below destroys p, hence the return right after it.
    auto it =
        std::find_if(pending.begin(), pending.end(), [&](const Pending& q) { return &q == &p; });
    if (it == pending.end()) return;
    int authorised = 0, challenge = 0;
    if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
        // No polkit on this machine: only root may, as polkit itself would always let it.
        const bool absent =
            sd_bus_error_has_names(e, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
        if (!(absent && p.root)) {
            fail(it, SD_BUS_ERROR_ACCESS_DENIED,
                 std::string("Cannot ask polkit: ") + (e->message ? e->message : e->name));
            return;
        }
        authorised = 1;
    } else {
        // Only the two booleans are read, not the map of details behind them. The second says that
        // authenticating could still turn the refusal into a yes.
        int r = sd_bus_message_enter_container(reply, 'r', "bba{ss}");
        if (r >= 0) r = sd_bus_message_read(reply, "bb", &authorised, &challenge);
        if (r < 0) {
            fail(it, SD_BUS_ERROR_ACCESS_DENIED, "polkit's answer could not be read");
            return;
        }
    }
    if (!authorised) {
        fail(it, SD_BUS_ERROR_ACCESS_DENIED,
             std::string("Not authorised to ") +
                 (p.method->changesTheGuard ? "change what guards this machine"
                                            : "read the device") +
                 (challenge ? " without authenticating" : ""));
        return;
    }
    if (!state.connected) {
        fail(it, feederErrorNotConnected, "The KELP-6 is not connected");
        return;
    }
    if (!opt.send(p.method->letter)) {
        fail(it, feederErrorRefused, "Too many commands wait for the device");
        return;
    }
    // No answer can slip in before this line: reports reach answer() in posted closures, which
    // this same thread runs later. The limit starts now, so time spent at a password dialog is not
    // taken from the device's.
    p.sent = true;
    p.deadline = Clock::now() + opt.answerTimeout;
}

// Replies with an error and erases the entry, which makes the iterator invalid: a loop over
// pending has to take the next one first, as expire() and signal() do.
void FeederBus::Impl::fail(std::list<Pending>::iterator it, const char* error,
                           const std::string& text) {
    // The text is passed as an argument and not as the format, because it may contain polkit's own
    // words, where a percent sign would be read as a conversion.
    if (bus) sd_bus_reply_method_errorf(it->call, error, "%s", text.c_str());
    sd_bus_slot_unref(it->authSlot);
    sd_bus_message_unref(it->call);
    pending.erase(it);
}

// Settles all sent calls with this letter, not just the oldest: two clients waiting on 'T' both
// get the payload of one report. A call still with polkit is passed over, since its command has
// not gone out.
void FeederBus::Impl::answer(std::uint8_t letter, ByteView payload, std::time_t at) {
    for (auto it = pending.begin(); it != pending.end();) {
        if (!it->sent || it->method->letter != letter) {
            ++it;
            continue;
        }
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_return(it->call, &reply);
        if (r >= 0) r = sd_bus_message_append_array(reply, 'y', payload.data(), payload.size());
        if (r >= 0) r = sd_bus_message_append(reply, "x", static_cast<std::int64_t>(at));
        if (r >= 0) sd_bus_send(bus, reply, nullptr); // a caller gone meanwhile is no fault
        sd_bus_message_unref(reply);
        sd_bus_slot_unref(it->authSlot);
        sd_bus_message_unref(it->call);
        it = pending.erase(it);
    }
}

void FeederBus::Impl::expire() {
    const auto now = Clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
        auto next = std::next(it);
        // An unsent call still has the default deadline, the clock's epoch, and would count as
        // long expired if sent were not tested first.
        if (it->sent && now >= it->deadline)
            fail(it, feederErrorNoAnswer, "The KELP-6 did not answer in time");
        it = next;
    }
}

void FeederBus::Impl::setState(const FeederBusState& s) {
    std::vector<const char*> changed;
    auto note = [&](bool differs, const char* name) {
        if (differs) changed.push_back(name);
    };
    note(s.port != state.port, "Port");
    note(s.serial != state.serial, "Serial");
    note(s.connected != state.connected, "Connected");
    note(s.feeding != state.feeding, "Feeding");
    note(s.dryRun != state.dryRun, "DryRun");
    // The time counts too: the first reading takes the property from NaN to a number, even when
    // that number equals the one already stored.
    note(s.lastTemperatureUs != state.lastTemperatureUs ||
             s.lastTemperature != state.lastTemperature,
         "LastTemperature");
    note(s.lastTemperatureUs != state.lastTemperatureUs, "LastTemperatureTime");
    note(s.lastReset != state.lastReset, "LastReset");
    note(s.status != state.status, "Status");
    note(s.state != state.state, "State");
    // signal() sets this field from the keep-alive reports; whatever the update carries for it is
    // ignored.
    const std::uint64_t lastAnswer = state.lastKeepAliveAnswerUs; // this thread's own
    // Stored before the change is announced, because sd-bus fetches the new values through
    // getProperty(), which reads state. It is stored without a bus as well, so that clients read
    // current values after a reconnect.
    state = s;
    state.lastKeepAliveAnswerUs = lastAnswer;
    if (!bus || changed.empty()) return;
    // sd-bus expects a null-terminated array of names.
    changed.push_back(nullptr);
    sd_bus_emit_properties_changed_strv(bus, feederObjectPath, feederInterface,
                                        const_cast<char**>(changed.data()));
}

void FeederBus::Impl::signal(const ServiceEvents::Event& e) {
    using Event = ServiceEvents::Event;
    if (e.kind == Event::report && !e.payload.empty()) {
        // The waiting callers are answered before the same report goes out below as a signal to
        // everyone.
        answer(e.payload[0], e.payload, e.at);
        if (e.payload[0] == keepAliveLetter) state.lastKeepAliveAnswerUs = e.atUs;
    }
    // Only sent calls fail here. One still with polkit has sent nothing, and onAuthorised() looks
    // at state.connected when the verdict comes.
    if (e.kind == Event::disconnected)
        for (auto it = pending.begin(); it != pending.end();) {
            auto next = std::next(it);
            if (it->sent) fail(it, feederErrorNotConnected, "The link was lost before the answer");
            it = next;
        }
    if (!bus) return;
    switch (e.kind) {
    case Event::report: {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_signal(bus, &m, feederObjectPath, feederInterface, "Report");
        if (r >= 0) r = sd_bus_message_append_array(m, 'y', e.payload.data(), e.payload.size());
        if (r >= 0) r = sd_bus_message_append(m, "x", static_cast<std::int64_t>(e.at));
        if (r >= 0) sd_bus_send(bus, m, nullptr);
        sd_bus_message_unref(m);
        break;
    }
    case Event::connected:
        sd_bus_emit_signal(bus, feederObjectPath, feederInterface, "Connected", "ssb",
                           e.port.c_str(), e.serial.c_str(), int(e.flag));
        break;
    case Event::disconnected:
        sd_bus_emit_signal(bus, feederObjectPath, feederInterface, "Disconnected", "si",
                           endCauseName(e.cause), e.err);
        break;
    case Event::waiting:
        sd_bus_emit_signal(bus, feederObjectPath, feederInterface, "Waiting", "");
        break;
    case Event::refused:
        sd_bus_emit_signal(bus, feederObjectPath, feederInterface, "CommandRefused", "s",
                           e.text.c_str());
        break;
    case Event::withheld:
        sd_bus_emit_signal(bus, feederObjectPath, feederInterface, "KeepAlivesWithheld", "b",
                           int(e.flag));
        break;
    }
}

// Without a bus only the next try matters. With one, the earliest deadline of a sent call counts;
// polkit's time-outs are sd-bus's own, and run() adds them from sd_bus_get_timeout().
Clock::time_point FeederBus::Impl::due() const {
    auto d = bus ? Clock::time_point::max() : nextTry;
    for (const Pending& p : pending)
        if (p.sent) d = std::min(d, p.deadline);
    return d;
}

// The thread starts within the initialiser list and uses impl_ and wake_ straight away, so both
// members have to be declared before thread_.
FeederBus::FeederBus(FeederBusOptions opt)
    : impl_(std::make_unique<Impl>(std::move(opt))),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      thread_([this](std::stop_token st) { run(st); }) {
    // Linux takes at most 15 characters here; this name has 12.
    pthread_setname_np(thread_.native_handle(), "kelp6ctl-bus");
}

// The stop request alone would not end a poll() that waits without limit, so the eventfd is
// written after it. Impl goes only after the join, when no other thread uses it, and wake_ is
// closed last because the thread polls it.
FeederBus::~FeederBus() {
    thread_.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_, &one, sizeof one);
    thread_.join();
    impl_.reset();
    ::close(wake_);
}

void FeederBus::update(const FeederBusState& state) {
    // Captured by value: the closure runs later on the bus thread, when the caller's object may be
    // gone.
    post([state](Impl& impl) { impl.setState(state); });
}

void FeederBus::event(const ServiceEvents::Event& e) {
    post([e](Impl& impl) { impl.signal(e); });
}

void FeederBus::post(std::function<void(Impl&)> fn) {
    {
        std::lock_guard lock(m_);
        posted_.push_back(std::move(fn));
    }
    // Written after the push, so that the woken thread finds the closure. Several posts before one
    // wake-up add up in the counter and are run together.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_, &one, sizeof one);
}

void FeederBus::run(std::stop_token st) {
    Impl& impl = *impl_;
    while (!st.stop_requested()) {
        if (!impl.bus && Clock::now() >= impl.nextTry) impl.tryConnect();
        impl.process();
        impl.expire();

        // Until the bus, a post, a call's deadline or the next try.
        auto until = impl.due();
        int events = 0;
        int busFd = -1;
        if (impl.bus) {
            busFd = sd_bus_get_fd(impl.bus);
            // Asked anew on each pass: sd-bus wants to know about writing only while output is
            // queued, and polling for it at other times would return at once.
            events = sd_bus_get_events(impl.bus);
            std::uint64_t usec = 0;
            if (sd_bus_get_timeout(impl.bus, &usec) > 0 && usec != UINT64_MAX) {
                // sd-bus speaks CLOCK_MONOTONIC, as steady_clock does on Linux.
                const auto at = Clock::time_point(std::chrono::microseconds(usec));
                until = std::min(until, at);
            }
        }
        const auto now = Clock::now();
        // Rounded up, so that poll() does not wake just short of a deadline and spin: 0.4 ms left
        // gives 1. A deadline already past gives 0, and five minutes give 60000, after which the
        // next pass works it out again.
        const int timeout =
            until == Clock::time_point::max()
                ? -1
                : static_cast<int>(std::clamp<long long>(
                      std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), 0,
                      60'000));
        pollfd fds[2] = {{wake_, POLLIN, 0}, {busFd, static_cast<short>(events), 0}};
        ::poll(fds, busFd >= 0 ? 2 : 1, timeout);
        if (fds[0].revents) {
            std::uint64_t n;
            // Reading resets the counter and has to come before the swap below. The other way
            // round, a post between the two would lose its wake-up and could lie there until
            // something else ended the poll().
            [[maybe_unused]] ssize_t r = ::read(wake_, &n, sizeof n);
        }
        // Swapped out so that the closures run without the lock, and post() does not wait for bus
        // traffic. Output they leave queued is written by process() on the next pass.
        std::deque<std::function<void(Impl&)>> posted;
        {
            std::lock_guard lock(m_);
            posted.swap(posted_);
        }
        for (auto& fn : posted)
            fn(impl);
    }
}

} // namespace kelp6::cli
