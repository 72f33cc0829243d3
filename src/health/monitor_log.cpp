/*
 * Turns check outcomes and trip decisions into log text. logVerdict() writes its lines itself and
 * decides which outcomes are worth one; the other functions only build a string, which the monitor
 * logs or, for stuckText(), uses as the text of a failed reading. They keep no state: what counts
 * as news is worked out from the earlier reading, the earlier failure count and the policy's
 * decision, all passed in.
 */
#include "health/monitor_log.h"

#include "utils/log.h"

#include <algorithm>

namespace kelp6::health {
namespace {

std::string found(const std::string& text, const Threshold& t) {
    return (text.empty() ? "no value" : text) + "; wanted " + t.text;
}

std::string seconds(std::chrono::steady_clock::duration d) {
    return fixed(std::chrono::duration<double>(d).count(), 1) + " s";
}

} // namespace

// Needs `now.last` to be set already to this run's reading, as it is read without a test. An
// unknown verdict must not come here, since it would fall into the recovery branch.
void logVerdict(const CheckConfig& c, const CheckStatus& now, const std::optional<Reading>& before,
                int beforeFailures, const Decision& d) {
    const Reading& r = *now.last;
    const std::string name = "Health check " + c.name + " (" + typeName(c.type) + ")";
    if (r.verdict == Verdict::failed) {
        // A streak is told at its start, for a few runs, and when it reaches the trip count.
        const bool told =
            c.severity == Severity::critical
                ? d.consecutive <= std::min(c.failAfter, 5) || d.consecutive == c.failAfter
                : d.consecutive == 1;
        // With a trip count of 10, failures 1 to 5 and the 10th are told; with 3, the first three,
        // and the fourth onwards stays silent. A check of severity warning is told only at the
        // first failure of a streak.
        if (!told) return;
        logPriorityLine(Priority::warning,
                        name + " failed" +
                            (c.severity == Severity::critical
                                 ? " (" + std::to_string(d.consecutive) + " of " +
                                       std::to_string(c.failAfter) + ")"
                                 : " (severity warning: never stops the feeding)") +
                            ": " + found(r.text, now.threshold));
    } else if (r.verdict == Verdict::warning) {
        if (!before || before->verdict != Verdict::warning)
            logPriorityLine(Priority::warning, name + " warns: " + r.text);
    } else if (d.streakEnded || (before && before->verdict == Verdict::warning)) {
        // streakEnded catches a recovery even when an unknown reading came between the failure and
        // this one. After failed, warning, healthy the count is already 0, so the line leaves out
        // the number of failures.
        logPrintln(name + " is healthy again" +
                   (beforeFailures > 0 ? " after " + std::to_string(beforeFailures) + " failures"
                                       : std::string()) +
                   ": " + r.text);
    }
}

// For a decision that held a trip back, with the same conditions the policy judged by. An
// inhibited hold must come with an end time, which is read without a test.
std::string heldBackText(const CheckConfig& c, const CheckStatus& st, const Decision& d,
                         const Conditions& seen) {
    std::string why;
    switch (d.hold) {
    case Hold::startupGrace:
        why = "the startup grace of " + formatDuration(c.startupGrace) + " holds (" +
              (seen.secondsSinceBoot ? fixed(*seen.secondsSinceBoot, 0) + " s since boot, " : "") +
              fixed(std::chrono::duration<double>(seen.sinceServiceStart).count(), 0) +
              " s since the service started)";
        break;
    case Hold::inhibited:
        why = "the inhibit file holds until " +
              logStamp(static_cast<std::time_t>(*seen.inhibit.until));
        break;
    case Hold::dryRun:
        why = "this is a dry run";
        break;
    case Hold::none:
        break;
    }
    return "Health check " + c.name + " failed " + std::to_string(d.consecutive) +
           " times in a row (" + found(st.last ? st.last->text : "", st.threshold) +
           "): the feeding would stop now, but " + why + "; feeding goes on";
}

std::string tripText(const TripReason& t) {
    return "Stopping the feeding: health check " + t.check + " (" + t.type + ") failed " +
           std::to_string(t.failures) + " times in a row, found " +
           (t.valueText.empty() ? "no value" : t.valueText) + ", wanted " + t.thresholdText +
           ". The KELP-6 will reset this machine; restarting the feeder cleanly (systemctl "
           "restart) or kelp6ctl inhibit cancels it";
}

std::string withholdingText(const TripReason& t) {
    return "Withholding keep-alives since " +
           logStamp(std::chrono::system_clock::to_time_t(t.time)) + ": health check " + t.check +
           " failed (" + t.valueText +
           "); the KELP-6 will reset this machine; restarting the feeder cleanly (systemctl "
           "restart) or kelp6ctl inhibit cancels it";
}

std::string cancelText(const TripReason& t, const std::string& by) {
    return "Feeding again: the trip of health check " + t.check + " was cancelled by " + by;
}

std::string stuckText(std::chrono::steady_clock::duration since) {
    return "stuck: the run started " + seconds(since) + " ago has not returned";
}

} // namespace kelp6::health
