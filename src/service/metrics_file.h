#pragma once
// The feeder's figures in the Prometheus text exposition format, for node_exporter's textfile
// collector: written to a temporary file in the same directory, then renamed over the target,
// so the collector never reads half a file.
#include <optional>
#include <string>

namespace kelp6::service {

// What the feeder does for its machine: feeds an armed device; has disarmed it (a stop, a
// sleep); withholds keep-alives (a trip: the machine will be reset); waits for its device.
inline constexpr const char* feederStates[] = {"armed", "disarmed", "withholding", "waiting"};

struct Metrics {
    std::string port;
    std::string serial;
    bool linkUp = false;
    unsigned long long keepAliveAnswers = 0;
    unsigned long long linkLosses = 0;
    unsigned long long reconnects = 0;
    std::optional<double> lastAnswerUnixSeconds;
    std::optional<double> temperatureCelsius; // only once a temperature report came
    // The guard's state (feederStates); empty: not told.
    std::string state;
    // When the file is written (kelp6_metrics_written_timestamp_seconds, which tells a live
    // feeder from a file left behind); empty: the current time.
    std::optional<double> writtenUnixSeconds;
};

// The exposition text: HELP and TYPE for each metric, each sample labelled with the port and
// the serial number, no timestamps, a final newline. The temperature is left out while the
// link is down: a reading from a device that is gone is no reading.
std::string formatMetrics(const Metrics& m);

} // namespace kelp6::service
