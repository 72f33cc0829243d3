/*
 * Builds the whole metrics text in memory and returns it; figures that are not known are left out
 * instead of being written as zero. Every sample carries the same port and serial labels, and the
 * state gauge adds one of its own.
 */
#include "metrics_file.h"

#include "utils/prom_label.h"

#include <chrono>
#include <cstdio>

namespace kelp6::service {
namespace {

// The format must take exactly one double. The buffer bounds the text: a Unix time such as
// 1700000000.000 needs 14 characters of the 64.
std::string number(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

} // namespace

std::string formatMetrics(const Metrics& m) {
    const std::string labels = promFeederLabels(m.port, m.serial);
    PromText t;
    auto metric = [&](const char* name, const char* type, const char* help,
                      const std::string& value) {
        t.head(name, type, help);
        t.sample(name, labels, value);
    };
    metric("kelp6_link_up", "gauge", "Whether the link to the KELP-6 is up (1) or down (0).",
           m.linkUp ? "1" : "0");
    metric("kelp6_keepalive_answers_total", "counter", "Keep-alive answers received.",
           std::to_string(m.keepAliveAnswers));
    metric("kelp6_link_losses_total", "counter", "Links lost (not ended by the service).",
           std::to_string(m.linkLosses));
    metric("kelp6_reconnects_total", "counter", "Automatic reconnects after a lost link.",
           std::to_string(m.reconnects));
    // Without an answer the metric is absent, since a 0 would read as an answer in 1970.
    if (m.lastAnswerUnixSeconds)
        metric("kelp6_last_answer_timestamp_seconds", "gauge",
               "Unix time of the last keep-alive answer.",
               number("%.3f", *m.lastAnswerUnixSeconds));
    // The link is tested as well, so a reading is not shown as current once the link is down.
    if (m.temperatureCelsius && m.linkUp)
        metric("kelp6_temperature_celsius", "gauge", "Last temperature the device reported.",
               number("%.1f", *m.temperatureCelsius));
    if (!m.state.empty()) {
        t.head("kelp6_feeder_state", "gauge",
               "The guard's state: armed, disarmed (a planned stop or a sleep), withholding "
               "(a trip: the machine will be reset) or waiting (for its device); 1 for the one "
               "in force.");
        // One sample per known state: "armed" gives 1 on that line and 0 on the others. A state
        // missing from feederStates would give 0 on all of them.
        for (const char* s : feederStates)
            t.sample("kelp6_feeder_state", labels + ",state=\"" + s + "\"",
                     m.state == s ? "1" : "0");
    }
    // A time set by the caller wins, which makes the output repeatable; otherwise the system clock
    // is read now.
    const double written =
        m.writtenUnixSeconds
            ? *m.writtenUnixSeconds
            : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    metric("kelp6_metrics_written_timestamp_seconds", "gauge",
           "Unix time the feeder wrote this file; it rewrites it at least every 30 s.",
           number("%.3f", written));
    return t.out_;
}

} // namespace kelp6::service
