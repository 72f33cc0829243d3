#pragma once
// kelp6ctl run: the feeder service. Keeps a link session to the KELP-6 (keep-alive every 5 s,
// time sync every 10 s), prints each report as one line, reconnects by itself after a lost
// link, answers systemd's notify protocol and keeps a metrics file for node_exporter.
#include <chrono>
#include <string>

namespace kelp6::cli {

struct ServiceOptions {
    std::string port;        // empty: the only KELP-6 found, waiting for one if there is none
    std::string metricsFile; // empty: none
    int pollTemperatureSeconds = 0;
    std::chrono::milliseconds keepAlivePeriod{5000};
    std::chrono::milliseconds timeSyncPeriod{10000};
    std::chrono::milliseconds reconnectPoll{500};
};

// Runs until SIGTERM or SIGINT, then stops the session and returns 0; 1 when the ports cannot
// be enumerated, 2 when more than one KELP-6 is found and no port was chosen.
int runService(const ServiceOptions& opt);

} // namespace kelp6::cli
