#pragma once
// The fault matrix's rig: a link to the simulated device, driven the way the window drives it.
// A Qt event loop stands in for the UI thread: commands, the reconnector's poll and hot-plug
// events (an eventfd here) run on it, and a 2 ms heartbeat on it notes how late it runs.
#include "core/link.h"
#include "core/reconnector.h"
#include "sim.h"
#include "stats.h"
#include "support/eventfd_hotplug.h"
#include "support/eventually.h"
#include "support/link_probe.h"
#include "support/tearing_port.h"
#include "support/thread_scheduler.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <mutex>
#include <sys/eventfd.h>

namespace kelp6::bench {

using namespace std::chrono_literals;

inline double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Runs `fn` on the event loop's thread, without waiting or waiting for it.
template <class F> void onUi(F fn) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), fn, Qt::QueuedConnection);
}
template <class F> void onUiWait(F fn) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), fn, Qt::BlockingQueuedConnection);
}

// Looks often: the figures measure how soon things happen.
template <class Pred> bool waitFor(Pred pred) {
    return eventually(pred, 5s, 200us);
}

// Counts what the session shows; a lost link starts the reconnect poll, as in the window.
struct FaultView : IgnoringEvents {
    std::atomic<std::size_t> reports{0};
    std::atomic<bool> up{false};
    std::atomic<std::int64_t> connectedAt{0};
    QTimer* poll = nullptr;
    std::function<bool()> waiting;

    void report(ByteView payload, std::time_t) override { reports += payload[0] != 'U'; }
    void activity(bool on) override { reports += on; }
    void connected(const std::string&, const std::string&, bool back) override {
        connectedAt = Clock::now().time_since_epoch().count();
        up = true;
        if (back) onUi([this] { poll->stop(); });
    }
    void disconnected(EndCause cause, int) override {
        up = false;
        if (cause == EndCause::lost)
            onUi([this] {
                if (waiting()) poll->start();
            });
    }
};

struct Rig {
    explicit Rig(const std::string& linkPath);
    ~Rig() { ::close(hotplugFd); }

    void setPorts(std::vector<PortInfo> p) {
        std::lock_guard lock(portsMutex);
        ports = std::move(p);
    }
    void hotplugEvent() { test::EventfdHotplug::raise(hotplugFd); }
    bool connectOnUi() {
        onUi([this] { link->toggle(); });
        return waitFor([&] { return view.up.load(); });
    }
    bool disconnectOnUi() {
        onUi([this] { link->toggle(); });
        return waitFor([&] { return !view.up && LinkProbe::sessionsAlive(*link) == 0; });
    }
    bool lostAndSettled() {
        return waitFor([&] { return !view.up && LinkProbe::sessionsAlive(*link) == 0; });
    }
    // Starts a fault: the line settles, the heartbeat's record starts again.
    void beginFault() {
        std::this_thread::sleep_for(20ms);
        longestBlockUs = 0;
    }
    double block() const { return longestBlockUs / 1000.0; }

    // Reports the device sent that the monitor did not show, once the line has settled.
    std::int64_t reportsLost(std::size_t sentBefore, std::size_t shownBefore) const;
    // Keep-alives written whole that the device did not decode, between two marks.
    struct Mark {
        long written;
        std::size_t decoded;
    };
    Mark keepAliveMark() const;
    long keepAlivesLost(Mark before, Mark after) const {
        return after.written - before.written - long(after.decoded - before.decoded);
    }

    sim::SimDevice dev;
    std::mutex portsMutex;
    std::vector<PortInfo> ports;
    FaultView view;
    ThreadScheduler blink;
    SessionOptions opt;
    std::shared_ptr<test::TearingPort> port; // the current session's handle
    std::unique_ptr<Link> link;
    int hotplugFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::unique_ptr<Reconnector> reconnector;
    QTimer poll;
    QSocketNotifier* hotplugNotifier = nullptr;
    QTimer heartbeat;
    std::atomic<std::int64_t> longestBlockUs{0};
    Clock::time_point lastBeat = Clock::now();
};

} // namespace kelp6::bench
