#pragma once
// kelp6ctl run: the feeder service. Keeps a link session to its KELP-6 (keep-alive every 5 s,
// time sync every 10 s), prints each report as one line, waits for its device when it is absent
// or lost and comes back to the same one, withholds keep-alives while its health checks say so,
// disarms the device for a clean stop and a sleep, offers the device on the system bus, answers
// systemd's notify protocol and watchdog, and keeps a metrics file for node_exporter.
#include "core/ports.h"
#include "feeder_health.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kelp6::service {

struct ServiceOptions {
    std::string port;        // a port name; with `serial` empty and this empty: the only KELP-6
    std::string serial;      // the KELP-6 with this USB serial number, under any name
    std::string metricsFile; // empty: none
    std::string busName;     // the name taken on the system bus; empty: not on the bus
    std::chrono::milliseconds busRetry{5000}; // without a bus, or its name, tried again after
    // A clean stop leaves the device armed (as does `keep_armed` in the configuration): a
    // feeder stopped for good then ends in a reset. Otherwise a clean stop disarms it.
    bool keepArmed = false;
    // Disarm before the machine sleeps, re-arm at the wake, note planned shutdowns (logind).
    bool guardSleep = false;
    // How long a stop or a sleep waits for the device to confirm Stop timer.
    std::chrono::milliseconds disarmWait{2000};
    int pollTemperatureSeconds = 0;
    std::chrono::milliseconds keepAlivePeriod{5000};
    std::chrono::milliseconds timeSyncPeriod{10000};
    std::chrono::milliseconds reconnectPoll{500};
    // For tests: the main loop stops working this long after the start, as a hung loop would.
    std::optional<std::chrono::milliseconds> hangLoopAfter;
    Enumerator enumerate = enumerateSerialPorts;
    HealthOptions health; // checks, dry run, the reset reason's folder
};

// Runs until SIGTERM or SIGINT, then disarms the device (unless it is to stay armed), stops the
// session and returns 0; SIGHUP reloads the health configuration. It never ends because its device
// is absent, lost, busy or one of several: it waits and says why. A health configuration it cannot
// use never stops it either: it feeds with the last good one, or without checks, and says so.
int runService(const ServiceOptions& opt);
// The same, until `stopFd` becomes readable; `reloadFd` readable reloads. `starting` runs once
// the feeder is set up, before its link and its bus start.
int serve(const ServiceOptions& opt, int stopFd, int reloadFd = -1,
          const std::function<void()>& starting = {});

} // namespace kelp6::service
