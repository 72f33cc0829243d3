#pragma once
// The feeder's figures in the Prometheus text exposition format, for node_exporter's textfile
// collector: written to a temporary file in the same directory, then renamed over the target,
// so the collector never reads half a file.
#include <optional>
#include <string>

namespace kelp6::cli {

struct Metrics {
    std::string port;
    std::string serial;
    bool linkUp = false;
    unsigned long long keepAliveAnswers = 0;
    unsigned long long linkLosses = 0;
    unsigned long long reconnects = 0;
    std::optional<double> lastAnswerUnixSeconds;
    std::optional<double> temperatureCelsius; // only once a temperature report came
};

// The exposition text: HELP and TYPE for each metric, each sample labelled with the port and
// the serial number, no timestamps, a final newline.
std::string formatMetrics(const Metrics& m);

} // namespace kelp6::cli
