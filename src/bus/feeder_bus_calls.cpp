/*
 * Takes a D-Bus method call through two waits, first for polkit's verdict and then for the
 * device's report, without blocking the thread. onCall admits the call into `pending` and asks
 * polkit; the reply reaches onAuthorised, which queues the command and starts the deadline. From
 * there the call ends in answer, when a report with its letter arrives, or in fail, on a timeout
 * or a lost link. Both release the held message and the polkit slot and erase the entry.
 */
#include "feeder_bus_impl.h"

#include <cstring>

namespace kelp6::bus {
namespace {

// The command whose method is `name`; nullptr for none.
const Command* commandWithMethod(const char* name) {
    for (const Command& c : commands)
        if (name && std::strcmp(c.method, name) == 0) return &c;
    return nullptr;
}

// How long polkit may take: an administrator's password typed into an agent's dialog.
constexpr auto authTimeoutUs = static_cast<std::uint64_t>(
    std::chrono::duration_cast<std::chrono::microseconds>(feederAuthorisationBound).count());

// `userdata` is the address given to sd_bus_call_async. It stays good because std::list does not
// move its elements, and because fail and answer drop the slot, which cancels this callback,
// before they erase an entry.
int onAuthReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* p = static_cast<Pending*>(userdata);
    p->impl->onAuthorised(*p, reply);
    return 0;
}

} // namespace

int FeederBus::Impl::onCall(sd_bus_message* m) {
    const Command* method = commandWithMethod(sd_bus_message_get_member(m));
    const char* sender = sd_bus_message_get_sender(m);
    if (!method || !sender)
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "No such method");
    // Counted by user, not by connection: one user's many connections share its slots. Root
    // has slots of its own that no other user can take, so no user can lock the admin out.
    sd_bus_creds* creds = nullptr;
    uid_t uid = static_cast<uid_t>(-1); // unknown: a user of its own, never root
    // A failed lookup does not refuse the call: callers whose user cannot be read share the
    // allowance of uid -1.
    if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_EUID, &creds) < 0 ||
        sd_bus_creds_get_euid(creds, &uid) < 0)
        uid = static_cast<uid_t>(-1);
    sd_bus_creds_unref(creds);
    const bool root = uid == 0;
    long mine = 0, others = 0;
    // `others` counts the calls of all users but root, the caller's own among them. Calls already
    // sent to the device count too, until they end.
    for (const Pending& p : pending) {
        mine += p.uid == uid;
        others += !p.root;
    }
    // With limits of 64 in all and 8 per user, say, a user with 8 calls waiting is refused the
    // ninth even if only 20 slots are taken, and a user with none is refused once 64 are.
    const bool full = root ? mine >= static_cast<long>(opt.maxPendingRoot)
                           : (others >= static_cast<long>(opt.maxPending) ||
                              mine >= static_cast<long>(opt.maxPendingPerCaller));
    if (full)
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_LIMITS_EXCEEDED,
                                          "Too many calls wait already; try again later");
    if (!state.connected)
        return sd_bus_reply_method_errorf(m, feederErrorNotConnected,
                                          "The KELP-6 is not connected");

    // polkit decides, for the caller's connection to the bus as it stands now.
    pending.push_back({this, sd_bus_message_ref(m), sender, method, root, uid});
    // The list's element, not a local copy: its address goes to sd-bus and must outlive this
    // function.
    Pending& p = pending.back();
    sd_bus_message* q = nullptr;
    const std::string& action = method->changesTheGuard ? opt.controlAction : opt.readAction;
    // Flag 1 lets polkit open a dialog, and is set only when the caller's message permits that.
    const unsigned flags = sd_bus_message_get_allow_interactive_authorization(m) > 0 ? 1u : 0u;
    int r = sd_bus_message_new_method_call(
        bus, &q, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
        "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    if (r >= 0)
        r = sd_bus_message_append(q, "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s", sender,
                                  action.c_str(), 0, flags, "");
    if (r >= 0) r = sd_bus_call_async(bus, &p.authSlot, q, onAuthReply, &p, authTimeoutUs);
    sd_bus_message_unref(q);
    if (r < 0)
        fail(std::prev(pending.end()), SD_BUS_ERROR_ACCESS_DENIED,
             std::string("Cannot ask polkit: ") + std::strerror(-r));
    // A positive result tells sd-bus that the call is handled, also when fail has just replied.
    // With 0 it would look further and send an error itself.
    return 1; // answered later
}

void FeederBus::Impl::onAuthorised(Pending& p, sd_bus_message* reply) {
    auto it =
        std::find_if(pending.begin(), pending.end(), [&](const Pending& q) { return &q == &p; });
    if (it == pending.end()) return;
    int authorised = 0, challenge = 0;
    if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
        // No polkit on this machine: only root may, as polkit itself would always let it.
        const bool absent =
            sd_bus_error_has_names(e, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
        // Any other error, a timeout for example, refuses root too.
        if (!(absent && p.root)) {
            fail(it, SD_BUS_ERROR_ACCESS_DENIED,
                 std::string("Cannot ask polkit: ") + (e->message ? e->message : e->name));
            return;
        }
        authorised = 1;
    } else {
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
    // The link may have gone while polkit was deciding, and signal fails only the calls already
    // sent.
    if (!state.connected) {
        fail(it, feederErrorNotConnected, "The KELP-6 is not connected");
        return;
    }
    if (!opt.send(p.method->letter)) {
        fail(it, feederErrorRefused, "Too many commands wait for the device");
        return;
    }
    p.sent = true;
    // Counted from now, so the time spent at a password dialog is not taken from the device's.
    p.deadline = Clock::now() + opt.answerTimeout;
}

// Erases the entry, so `it` and references to it are invalid afterwards, while iterators to other
// entries stay good. Without a bus it only releases what the entry holds.
void FeederBus::Impl::fail(std::list<Pending>::iterator it, const char* error,
                           const std::string& text) {
    // `text` may carry polkit's own words; "%s" keeps a percent sign in them from being read as a
    // format.
    if (bus) sd_bus_reply_method_errorf(it->call, error, "%s", text.c_str());
    sd_bus_slot_unref(it->authSlot);
    sd_bus_message_unref(it->call);
    pending.erase(it);
}

// One report ends every sent call for its letter: if two callers wait for 'T', a single 'T' report
// answers both. Calls still at polkit are passed over even when the letter matches.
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

// Looks only at calls sent to the device; the wait for polkit has its own bound, authTimeoutUs.
void FeederBus::Impl::expire() {
    const auto now = Clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
        // Taken first, because fail erases the entry that `it` points to.
        auto next = std::next(it);
        if (it->sent && now >= it->deadline)
            fail(it, feederErrorNoAnswer, "The KELP-6 did not answer in time");
        it = next;
    }
}

} // namespace kelp6::bus
