/*
 * Writes the feeder's health state as Prometheus text. formatHealthMetrics builds the feeder's
 * label list once and appends to one PromText in order: the feeder's own state, the per-check
 * figures, then the last reset, the boot and the latest device event when they are known. A figure
 * without a value is left out, heading included, instead of being given a made-up number.
 */
#include "health/metrics.h"

#include "utils/prom_label.h"

#include <cstdio>
#include <utility>

namespace kelp6::health {
namespace {

std::string label(const std::string& v) {
    return promLabelValue(v);
}

// 17 significant digits let a double be read back exactly; the price is text such as
// 0.10000000000000001 for 0.1.
std::string number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Each per-check figure, with its samples for the checks that have one.
void perCheckFigures(PromText& t, const std::string& feeder,
                     const std::vector<CheckStatus>& checks) {
    // One row per figure; value returns nullopt when a check has nothing to report. The lambdas
    // capture nothing, which is what lets them convert to a plain function pointer.
    struct PerCheck {
        const char* name;
        const char* type;
        const char* help;
        std::optional<std::string> (*value)(const CheckStatus&);
    } const perCheck[] = {
        {"kelp6_health_check_ok", "gauge", "Whether the check's last run was healthy (1).",
         [](const CheckStatus& c) -> std::optional<std::string> {
             // A check that has not run yet gives no sample, so it is not mistaken for a failing
             // one. A warning verdict counts as 0, like a failure.
             if (!c.last) return std::nullopt;
             return c.last->verdict == Verdict::healthy ? "1" : "0";
         }},
        {"kelp6_health_check_consecutive_failures", "gauge", "Failed runs in a row.",
         [](const CheckStatus& c) -> std::optional<std::string> {
             return std::to_string(c.consecutiveFailures);
         }},
        {"kelp6_health_check_failures_total", "counter", "Failed runs since the service started.",
         [](const CheckStatus& c) -> std::optional<std::string> {
             return std::to_string(c.failuresTotal);
         }},
        {"kelp6_health_check_duration_seconds", "gauge", "How long the check's last run took.",
         [](const CheckStatus& c) -> std::optional<std::string> {
             if (!c.last) return std::nullopt;
             return number(c.lastDurationSeconds);
         }},
        {"kelp6_health_check_last_success_timestamp_seconds", "gauge",
         "Unix time of the check's last healthy run.",
         [](const CheckStatus& c) -> std::optional<std::string> {
             if (!c.lastSuccess) return std::nullopt;
             return number(
                 std::chrono::duration<double>(c.lastSuccess->time_since_epoch()).count());
         }},
    };
    // Figures outside, checks inside: the Prometheus text format wants the samples of one metric
    // together under one heading.
    for (const PerCheck& m : perCheck) {
        bool headed = false;
        for (const CheckStatus& c : checks) {
            const auto v = m.value(c);
            if (!v) continue;
            // exchange returns the old flag, so the heading is written just before the first
            // sample, and not at all when no check has one.
            if (!std::exchange(headed, true)) t.head(m.name, m.type, m.help);
            t.sample(m.name,
                     feeder + ",check=\"" + label(c.name) + "\",severity=\"" +
                         severityName(c.severity) + "\"",
                     *v);
        }
    }
}

} // namespace

std::string formatHealthMetrics(const HealthMetricsInput& in) {
    const HealthSnapshot& s = in.snapshot;
    const std::string feeder = promFeederLabels(in.port, in.serial);
    PromText t;
    t.head("kelp6_feeding", "gauge",
           "Whether the feeder sends keep-alives (0 once a health check tripped).");
    t.sample("kelp6_feeding", feeder, s.feeding ? "1" : "0");
    t.head("kelp6_dry_run", "gauge", "Whether health checks only log what they would do (1).");
    t.sample("kelp6_dry_run", feeder, s.dryRun ? "1" : "0");
    t.head("kelp6_health_config_ok", "gauge",
           "Whether the health configuration in force is the one on disk, loaded cleanly (1).");
    t.sample("kelp6_health_config_ok", feeder, in.configOk ? "1" : "0");
    perCheckFigures(t, feeder, s.checks);
    if (in.lastReset) {
        t.head("kelp6_last_reset_info", "gauge",
               "Why the machine was last reset, as the feeder stored it.");
        // The facts are in the labels and the value is a constant 1, the usual form of an info
        // metric.
        t.sample("kelp6_last_reset_info",
                 feeder + ",reason=\"" + label(in.lastReset->reason) + "\",check=\"" +
                     label(in.lastReset->check) + "\",boot_id=\"" + label(in.lastReset->bootId) +
                     "\"",
                 "1");
    }
    if (!in.bootId.empty()) {
        t.head("kelp6_boot_info", "gauge",
               "This boot, as the kernel names it: a last reset from another boot is a reset.");
        t.sample("kelp6_boot_info", feeder + ",boot_id=\"" + label(in.bootId) + "\"", "1");
    }
    if (in.deviceEvent) {
        t.head("kelp6_device_last_event_timestamp_seconds", "gauge",
               "Unix time of the latest event in the KELP-6's own log.");
        t.sample("kelp6_device_last_event_timestamp_seconds",
                 feeder + ",kind=\"" + label(in.deviceEvent->kind) + "\"",
                 std::to_string(in.deviceEvent->time));
    }
    return t.out_;
}

} // namespace kelp6::health
