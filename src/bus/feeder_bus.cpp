#include "feeder_bus_impl.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>

namespace kelp6::bus {
namespace {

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
    if (r >= 0) r = sd_bus_negotiate_fds(b, 0);
    if (r >= 0) r = sd_bus_set_bus_client(b, 1);
    if (r >= 0) r = sd_bus_set_trusted(b, 0);
    if (r >= 0) r = sd_bus_start(b);
    if (r < 0) {
        sd_bus_close_unref(b);
        return r;
    }
    *out = b;
    return r;
}

} // namespace

void FeederBus::Impl::tryConnect() {
    nextTry = Clock::now() + opt.retryEvery;
    sd_bus* b = nullptr;
    int r = openWithoutDescriptors(&b);
    if (r >= 0)
        r = sd_bus_add_object_vtable(b, &vtable, feederObjectPath, feederInterface, feederVtable(),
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
        err = r < 0 ? -r : answer == 1 || answer == 4 ? 0 : EEXIST;
    }
    if (err == 0) {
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
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            drop();
            say(std::string("Lost the system bus: ") + std::strerror(-r) +
                "; feeding all the same, trying again");
            nextTry = Clock::now() + opt.retryEvery;
            return;
        }
        if (nameRefused) {
            nameRefused = false;
            drop();
            nextTry = Clock::now() + opt.retryEvery;
            return;
        }
        if (r == 0) return;
    }
}

Clock::time_point FeederBus::Impl::due() const {
    auto d = bus ? Clock::time_point::max() : nextTry;
    for (const Pending& p : pending)
        if (p.sent) d = std::min(d, p.deadline);
    return d;
}

FeederBus::FeederBus(FeederBusOptions opt)
    : impl_(std::make_unique<Impl>(std::move(opt))),
      thread_([this](std::stop_token st) { run(st); }) {
    pthread_setname_np(thread_.native_handle(), "kelp6ctl-bus");
}

FeederBus::~FeederBus() {
    thread_.request_stop();
    posted_.close();
    thread_.join();
    impl_.reset();
}

void FeederBus::update(const FeederProperties& state) {
    post([state](Impl& impl) { impl.setState(state); });
}

void FeederBus::told(LinkEvent e) {
    // A keep-alive answer's time, as recorded where it arrived just before it was told here.
    const std::uint64_t atUs = e.kind == LinkEvent::report && !e.payload.empty() &&
                                       e.payload[0] == keepAliveLetter && impl_->opt.lastAnswerUs
                                   ? impl_->opt.lastAnswerUs()
                                   : 0;
    post([e = std::move(e), atUs](Impl& impl) { impl.signal(e, atUs); });
}

void FeederBus::post(std::function<void(Impl&)> fn) {
    posted_.push(std::move(fn));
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
            events = sd_bus_get_events(impl.bus);
            std::uint64_t usec = 0;
            if (sd_bus_get_timeout(impl.bus, &usec) > 0 && usec != UINT64_MAX) {
                // sd-bus speaks CLOCK_MONOTONIC, as steady_clock does on Linux.
                const auto at = Clock::time_point(std::chrono::microseconds(usec));
                until = std::min(until, at);
            }
        }
        const auto now = Clock::now();
        const int timeout =
            until == Clock::time_point::max()
                ? -1
                : static_cast<int>(std::clamp<long long>(
                      std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), 0,
                      60'000));
        pollfd fds[2] = {{posted_.fd(), POLLIN, 0}, {busFd, static_cast<short>(events), 0}};
        ::poll(fds, busFd >= 0 ? 2 : 1, timeout);
        for (auto& fn : posted_.takeAll())
            fn(impl);
    }
}

} // namespace kelp6::bus
