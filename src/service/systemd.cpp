/*
 * Passes states to systemd and keeps the watchdog period, read from the environment once per
 * process; the other two functions take the environment first, so either may be called without
 * preparation.
 */
#include "systemd.h"

#include <systemd/sd-daemon.h>

namespace kelp6::service {
namespace {

struct WatchdogSetting {
    bool taken = false;
    std::optional<std::chrono::microseconds> watchdog;
};

WatchdogSetting& environment() {
    static WatchdogSetting env;
    return env;
}

} // namespace

void takeSystemdEnvironment() {
    WatchdogSetting& env = environment();
    // Later calls stop here, so the environment is not modified again once threads run.
    if (env.taken) return;
    env.taken = true;
    // Meant for another process when WATCHDOG_PID names one; both variables go either way.
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(1, &usec) > 0 && usec > 0)
        env.watchdog = std::chrono::microseconds(usec);
}

std::optional<std::chrono::microseconds> watchdogTimeout() {
    takeSystemdEnvironment();
    return environment().watchdog;
}

bool notifySystemd(const std::string& state) {
    takeSystemdEnvironment();
    // sd_notify returns 0 without a notify socket, which counts as not sent.
    return sd_notify(0, state.c_str()) > 0;
}

} // namespace kelp6::service
