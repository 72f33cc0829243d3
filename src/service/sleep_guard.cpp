/*
 * Holds two logind delay locks over a private bus connection and runs the caller's callbacks when
 * a sleep or a shutdown is announced. One thread loops in run(): it connects when there is no bus,
 * lets sd-bus dispatch what has arrived, then polls until the bus, a deadline or the destructor
 * wakes it. The static handlers run inside process() on that thread, so the connection and the
 * locks need no mutex. A lock is held from the descriptor kept in onInhibit until release() closes
 * it.
 */
#include "sleep_guard.h"

#include "utils/log.h"
#include "utils/thread_name.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace kelp6::service {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* logindName = "org.freedesktop.login1";
constexpr const char* logindPath = "/org/freedesktop/login1";
constexpr const char* logindManager = "org.freedesktop.login1.Manager";

} // namespace

struct SleepGuard::Impl {
    // One of logind's delay locks.
    struct Lock {
        Impl* impl;
        const char* what; // "sleep" or "shutdown"
        const char* why;
        int fd = -1;
        sd_bus_slot* asking = nullptr; // an Inhibit call waiting for its answer
    };

    explicit Impl(SleepGuardOptions o) : opt(std::move(o)) {}
    ~Impl() { drop(); }

    void connect();
    void drop();
    void take(Lock& lock);
    void release(Lock& lock);
    void process();
    void run(std::stop_token st);
    // Said once while it stays the same; cleared once both locks are held.
    void notGuarded(const std::string& why);

    static int onInhibit(sd_bus_message* reply, void* userdata, sd_bus_error*);
    static int onSleep(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int onShutdown(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int onOwner(sd_bus_message* m, void* userdata, sd_bus_error*);

    const SleepGuardOptions opt;
    // Written once, by the destructor, to end a poll that may have no timeout, so run() never
    // drains it.
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    sd_bus* bus = nullptr;
    Clock::time_point nextTry = Clock::now();
    // The address of each lock is handed to sd-bus as userdata, so an Impl must stay where it was
    // built.
    Lock sleep{this, "sleep", "Stops the KELP-6's timer before the machine sleeps"};
    Lock shutdown{this, "shutdown", "Notes a planned shutdown before the KELP-6's feeder stops"};
    std::string said;
    bool lost = false; // the bus went: let go of it once its processing has returned
};

void SleepGuard::Impl::notGuarded(const std::string& why) {
    // The whole text is compared: a bus that stays away with the same error logs one line however
    // many retries fail, and a different error logs another.
    if (why == said) return;
    said = why;
    logPriorityLine(Priority::notice, "Sleep is not guarded: " + why +
                                          "; a suspend may let the KELP-6 reset this machine");
}

void SleepGuard::Impl::connect() {
    nextTry = Clock::now() + opt.retryEvery;
    sd_bus* b = nullptr;
    int r = sd_bus_open_system(&b);
    static constexpr const char* ownerRule =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'";
    // The matches are requested before the locks, so an announcement that follows a granted lock
    // finds its handler in place. With null slots they live as long as the connection. A negative
    // r skips the remaining steps.
    if (r >= 0)
        r = sd_bus_match_signal_async(b, nullptr, logindName, logindPath, logindManager,
                                      "PrepareForSleep", onSleep, nullptr, this);
    if (r >= 0)
        r = sd_bus_match_signal_async(b, nullptr, logindName, logindPath, logindManager,
                                      "PrepareForShutdown", onShutdown, nullptr, this);
    if (r >= 0) r = sd_bus_add_match_async(b, nullptr, ownerRule, onOwner, nullptr, this);
    if (r < 0) {
        notGuarded(std::string("cannot reach the system bus (") + std::strerror(-r) + ")");
        sd_bus_close_unref(b);
        return;
    }
    bus = b;
    take(sleep);
    take(shutdown);
}

void SleepGuard::Impl::take(Lock& lock) {
    // Makes a repeated call harmless: a lock that is held or already asked for is left alone, so
    // the handlers need not check its state.
    if (!bus || lock.fd >= 0 || lock.asking) return;
    // Asked for without waiting: a bus daemon that hangs holds neither this thread nor a stop.
    const int r = sd_bus_call_method_async(bus, &lock.asking, logindName, logindPath, logindManager,
                                           "Inhibit", onInhibit, &lock, "ssss", lock.what,
                                           opt.who.c_str(), lock.why, "delay");
    if (r < 0) notGuarded(std::string("cannot ask logind (") + std::strerror(-r) + ")");
}

void SleepGuard::Impl::release(Lock& lock) {
    if (lock.fd >= 0) ::close(lock.fd);
    lock.fd = -1;
    // Dropping the slot cancels an unanswered Inhibit call, so onInhibit cannot later bring back a
    // lock that was let go.
    lock.asking = sd_bus_slot_unref(lock.asking);
}

void SleepGuard::Impl::drop() {
    // Both locks go first because their slots belong to the connection. A second call finds
    // nothing left to do, as when the bus was lost and the destructor follows.
    release(sleep);
    release(shutdown);
    // Not flushed: a bus daemon that hangs must not hold a stop.
    bus = sd_bus_close_unref(bus);
}

int SleepGuard::Impl::onInhibit(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    Lock& lock = *static_cast<Lock*>(userdata);
    Impl* impl = lock.impl;
    // The call is over whatever the reply says; a slot left here would keep take() from asking
    // again.
    lock.asking = sd_bus_slot_unref(lock.asking);
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error* e = sd_bus_message_get_error(reply);
        const bool absent =
            sd_bus_error_has_names(e, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
        impl->notGuarded(absent ? std::string("logind is not running")
                                : std::string("logind refused its ") + lock.what + " lock (" +
                                      (e && e->message ? e->message : "no reason given") + ")");
        return 0;
    }
    int fd = -1;
    if (sd_bus_message_read(reply, "h", &fd) < 0 || fd < 0) {
        impl->notGuarded(std::string("logind's answer for its ") + lock.what + " lock is wrong");
        return 0;
    }
    lock.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3); // the message owns its descriptor
    if (lock.fd < 0) {
        impl->notGuarded(std::string("cannot keep logind's lock (") + std::strerror(errno) + ")");
        return 0;
    }
    // Reached by the second of the two grants, and again when the sleep lock is retaken after a
    // wake. `said` is empty at a first success, so only a recovery is logged.
    if (impl->sleep.fd >= 0 && impl->shutdown.fd >= 0) {
        if (!impl->said.empty())
            logPriorityLine(Priority::notice,
                            "Sleep is guarded again: the KELP-6 is disarmed before a suspend");
        impl->said.clear();
        if (impl->opt.locked) impl->opt.locked();
    }
    return 0;
}

int SleepGuard::Impl::onSleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* impl = static_cast<Impl*>(userdata);
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) < 0) return 0;
    if (start) {
        // Runs to its end while the lock is still held; with the lock released first, logind could
        // suspend before the callback is done.
        if (impl->opt.beforeSleep) impl->opt.beforeSleep();
        impl->release(impl->sleep); // logind may go on now
    } else {
        if (impl->opt.afterSleep) impl->opt.afterSleep();
        impl->take(impl->sleep);
    }
    return 0;
}

int SleepGuard::Impl::onShutdown(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* impl = static_cast<Impl*>(userdata);
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) < 0) return 0;
    if (start) {
        if (impl->opt.beforeShutdown) impl->opt.beforeShutdown();
        impl->release(impl->shutdown);
    } else {
        impl->take(impl->shutdown); // the shutdown was cancelled
    }
    return 0;
}

// logind came (a boot where the feeder started first) or went (a restart of logind, whose locks
// then are void): the locks are taken again as soon as it is there.
int SleepGuard::Impl::onOwner(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* impl = static_cast<Impl*>(userdata);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
    if (!after || !*after) {
        impl->release(impl->sleep);
        impl->release(impl->shutdown);
        impl->notGuarded("logind is not running");
        return 0;
    }
    impl->take(impl->sleep);
    impl->take(impl->shutdown);
    return 0;
}

void SleepGuard::Impl::process() {
    // Each call handles a limited step, so it repeats until 0 says nothing is left: poll would not
    // report messages that sd-bus has already read into its own queue.
    while (bus) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            drop();
            notGuarded(std::string("lost the system bus (") + std::strerror(-r) + ")");
            nextTry = Clock::now() + opt.retryEvery;
            return;
        }
        if (r == 0) return;
    }
}

void SleepGuard::Impl::run(std::stop_token st) {
    while (!st.stop_requested()) {
        if (!bus && Clock::now() >= nextTry) connect();
        process();
        int busFd = -1;
        short events = 0;
        auto until = bus ? Clock::time_point::max() : nextTry;
        if (bus) {
            busFd = sd_bus_get_fd(bus);
            events = static_cast<short>(sd_bus_get_events(bus));
            std::uint64_t usec = 0;
            // sd-bus gives an absolute time on the monotonic clock, which steady_clock also reads
            // on Linux, so it converts without an offset; UINT64_MAX means no deadline.
            if (sd_bus_get_timeout(bus, &usec) > 0 && usec != UINT64_MAX)
                until = std::min(until, Clock::time_point(std::chrono::microseconds(usec)));
        }
        // Rounded up so the loop does not spin just before a deadline: 0.4 ms left gives 1, not 0.
        // A deadline already past gives 0, and one 90 s away gives 60'000, after which the loop
        // works it out afresh.
        const int timeout =
            until == Clock::time_point::max()
                ? -1
                : static_cast<int>(std::clamp<long long>(
                      std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count(), 0,
                      60'000));
        pollfd fds[2] = {{wake, POLLIN, 0}, {busFd, events, 0}};
        ::poll(fds, busFd >= 0 ? 2 : 1, timeout);
    }
}

SleepGuard::SleepGuard(SleepGuardOptions opt) : impl_(std::make_unique<Impl>(std::move(opt))) {
    thread_ = std::jthread([impl = impl_.get()](std::stop_token st) {
        nameThisThread("kelp6ctl-sleep");
        impl->run(st);
    });
}

SleepGuard::~SleepGuard() {
    // The stop is requested before the wake is written, so the woken loop sees it. The connection
    // may be touched from here only after the join, when destroying impl_ lets the locks go.
    thread_.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(impl_->wake, &one, sizeof one);
    thread_.join();
    ::close(impl_->wake);
}

} // namespace kelp6::service
