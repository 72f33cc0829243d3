#pragma once
// Sleep and planned shutdowns, as logind announces them on the system bus (the one
// DBUS_SYSTEM_BUS_ADDRESS names, else the machine's). The feeder holds a delay lock of logind's
// for each, taken one at a time ("sleep", then "shutdown": logind's default rules let a system
// user take each alone, not both in one request), so that logind waits for it, at most its
// InhibitDelayMaxSec, before the machine goes.
//
// - PrepareForSleep(true): runs `beforeSleep` (which disarms the device within its own bound),
//   then lets the sleep lock go.
// - PrepareForSleep(false): the wake, or a sleep that failed or was cancelled: runs `afterSleep`,
//   then takes the lock again.
// - PrepareForShutdown(true): runs `beforeShutdown`, then lets the shutdown lock go; (false), a
//   shutdown cancelled, takes it again.
//
// It runs on a thread of its own with a connection of its own, so a bus that hangs never holds
// the feeding. Without a system bus or logind it says once that sleep is not guarded and tries
// again: when logind's name appears on the bus, or after `retryEvery` without a bus.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kelp6::service {

struct SleepGuardOptions {
    std::string who = "kelp6ctl"; // as `systemd-inhibit --list` shows the locks
    std::function<void()> beforeSleep, afterSleep, beforeShutdown;
    std::chrono::milliseconds retryEvery{30'000};
    // Called on the guard's thread each time it holds both locks: for tests and the log.
    std::function<void()> locked;
};

class SleepGuard {
  public:
    explicit SleepGuard(SleepGuardOptions opt);
    // Stops the thread (a callback in progress is finished first) and lets the locks go.
    ~SleepGuard();
    SleepGuard(const SleepGuard&) = delete;
    SleepGuard& operator=(const SleepGuard&) = delete;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
    std::jthread thread_;
};

} // namespace kelp6::service
