#pragma once
// A stand-in for logind's manager on a test's own bus (support/private_bus.h), as far as the
// feeder and the window use it: Inhibit hands out one end of a pipe, whose closing is the lock's
// release, and the test sends PrepareForSleep and PrepareForShutdown when it wants.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelp6::test {

class StandInLogind {
  public:
    struct Inhibitor {
        std::string what, who, why, mode;
        int readEnd = -1; // ours: POLLHUP once every copy of the other end is closed
        std::chrono::steady_clock::time_point at;
    };

    StandInLogind() {
        if (sd_bus_open_system(&bus_) < 0) return;
        if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", vtable, this) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0)
            return;
        ok_ = true;
        thread_ = std::jthread([this](std::stop_token st) {
            while (!st.stop_requested()) {
                {
                    std::lock_guard lock(m_);
                    while (sd_bus_process(bus_, nullptr) > 0) {
                    }
                }
                sd_bus_wait(bus_, 20'000);
            }
        });
    }
    ~StandInLogind() {
        thread_ = {};
        for (const Inhibitor& i : inhibitors_)
            ::close(i.readEnd);
        sd_bus_flush_close_unref(bus_);
    }
    bool ok() const { return ok_; }
    // With refuse(true), Inhibit answers AccessDenied, as logind's polkit rules may.
    void refuse(bool on) { refuse_ = on; }

    std::vector<Inhibitor> inhibitors() const {
        std::lock_guard lock(m_);
        return inhibitors_;
    }
    // Locks of `what` handed out and not yet released.
    int held(const std::string& what) const {
        std::lock_guard lock(m_);
        int n = 0;
        for (const Inhibitor& i : inhibitors_)
            if (i.what == what && !released(i)) ++n;
        return n;
    }
    // Waits until `what` has exactly `n` locks held; false after `timeout`.
    bool waitHeld(const std::string& what, int n, std::chrono::milliseconds timeout) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (held(what) != n) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    void prepareForSleep(bool start) { emit("PrepareForSleep", start); }
    void prepareForShutdown(bool start) { emit("PrepareForShutdown", start); }

  private:
    static bool released(const Inhibitor& i) {
        pollfd p{i.readEnd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
    }

    void emit(const char* member, bool start) {
        std::lock_guard lock(m_);
        sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           member, "b", int(start));
        sd_bus_flush(bus_);
    }

    static int inhibit(sd_bus_message* m, void* self, sd_bus_error* error) {
        auto* me = static_cast<StandInLogind*>(self); // called under m_, on the bus thread
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
        if (r < 0) return r;
        if (me->refuse_)
            return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Permission denied");
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) < 0) return -errno;
        me->inhibitors_.push_back({what, who, why, mode, fds[0], std::chrono::steady_clock::now()});
        r = sd_bus_reply_method_return(m, "h", fds[1]); // the message takes a copy
        ::close(fds[1]);
        return r;
    }

    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
        SD_BUS_SIGNAL("PrepareForShutdown", "b", 0),
        SD_BUS_VTABLE_END,
    };

    sd_bus* bus_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> refuse_{false};
    mutable std::mutex m_;
    std::vector<Inhibitor> inhibitors_;
    std::jthread thread_;
};

} // namespace kelp6::test
