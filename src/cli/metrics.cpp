/*
 * Turns one Metrics value into Prometheus text, with the same port and serial labels on each
 * sample. It keeps no state and writes no file: the caller gets the whole text as a string.
 * Figures that were never measured are left out.
 */
#include "metrics.h"

#include "utils/prom_label.h"

#include <cstdio>

namespace kelp6::cli {
namespace {

// The result must fit 63 characters, as snprintf cuts off the rest; "%.3f" turns 12.5 into
// "12.500".
std::string number(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

} // namespace

std::string formatMetrics(const Metrics& m) {
    const std::string labels =
        "port=\"" + promLabelValue(m.port) + "\",serial=\"" + promLabelValue(m.serial) + "\"";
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
    // An unset optional drops the metric, heading included, so that a missing reading cannot be
    // taken for a real 0.
    if (m.lastAnswerUnixSeconds)
        metric("kelp6_last_answer_timestamp_seconds", "gauge",
               "Unix time of the last keep-alive answer.",
               number("%.3f", *m.lastAnswerUnixSeconds));
    if (m.temperatureCelsius)
        metric("kelp6_temperature_celsius", "gauge", "Last temperature the device reported.",
               number("%.1f", *m.temperatureCelsius));
    return t.out_;
}

} // namespace kelp6::cli
