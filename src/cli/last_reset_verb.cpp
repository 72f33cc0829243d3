// kelp6ctl last-reset [--state-dir DIR] [--json]: why the machine was last reset, as the feeder
// stored it, and the latest event in the KELP-6's own log.
#include "choose.h"
#include "health/check.h"
#include "health/reason.h"
#include "health_verbs.h"
#include "utils/log.h"
#include "utils/state_file.h"

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

namespace kelp6::cli {
namespace {

using namespace kelp6::health;

// The member initialisers are the values used when an option is not given.
struct LastResetArgs {
    std::string stateDir = defaultStateDir;
    bool json = false;
};

std::string when(long long unix) {
    return logStamp(static_cast<std::time_t>(unix));
}

// An error from readLastReset is reported on standard error first, but what could be read is still
// printed; the exit status then says failure. A machine with no recorded reset and no error ends
// with ok.
int runLastReset(const LastResetArgs& a) {
    const LastReset last = readLastReset(a.stateDir);
    if (!last.error.empty()) std::fprintf(stderr, "kelp6ctl: %s\n", last.error.c_str());
    if (a.json) {
        nlohmann::ordered_json out = {{"last_reset", nullptr}, {"device_event", nullptr}};
        std::string why;
        if (last.reason) {
            // The stored file is read again and passed on as JSON, rather than rebuilt from
            // last.reason, so its fields come out as they were stored. If it cannot be read now,
            // the text "null" is parsed instead and the key stays null.
            const auto text =
                readFileSafely(a.stateDir + "/last-reset.json", why, {64 * 1024, true});
            out["last_reset"] =
                nlohmann::ordered_json::parse(text.value_or("null"), nullptr, false);
        }
        if (last.deviceEvent)
            out["device_event"] = {{"kind", last.deviceEvent->kind},
                                   {"time", last.deviceEvent->time}};
        std::printf(
            "%s\n",
            out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    } else {
        // The current boot's id goes to describeReason along with the stored reason; the JSON form
        // does not need it.
        const std::string boot = bootIdOf("/proc");
        std::printf("Last reset: %s\n",
                    last.reason ? describeReason(*last.reason, boot).c_str() : "none recorded yet");
        if (last.deviceEvent)
            std::printf("KELP-6's latest event: %s at %s\n", last.deviceEvent->kind.c_str(),
                        when(last.deviceEvent->time).c_str());
        else
            std::printf("KELP-6's latest event: not read yet\n");
    }
    // Pushes the text out before the exit status is returned.
    std::fflush(stdout);
    return last.error.empty() ? ok : failure;
}

} // namespace

// The arguments are shared by the parser, which fills them, and the lambda, which reads them once
// parsing is done.
Verb addLastResetVerb(CLI::App& app) {
    auto a = std::make_shared<LastResetArgs>();
    CLI::App* cmd = app.add_subcommand(
        "last-reset", "Say why the machine was last reset, and the KELP-6's latest log event");
    cmd->add_option("--state-dir", a->stateDir,
                    "The feeder's state folder (default: " + std::string(defaultStateDir) + ")");
    cmd->add_flag("--json", a->json, "Print it as one JSON object");
    return {cmd, [a] { return runLastReset(*a); }};
}

} // namespace kelp6::cli
