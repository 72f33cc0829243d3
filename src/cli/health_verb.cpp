// kelp6ctl health --config FILE [--json] [--port P]: runs every check once and prints what each
// found. Exit 0 when no critical check failed, 1 when one did, 2 for a usage or configuration
// error.
#include "choose.h"
#include "core/request.h"
#include "core/serial_port.h"
#include "health/once.h"
#include "health_verbs.h"
#include "utils/render.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

namespace kelp6::cli {
namespace {

using namespace kelp6::health;

struct HealthArgs {
    std::string config, port, serial, procRoot = "/proc", sysRoot = "/sys";
    bool json = false;
};

// The KELP-6's temperature through one one-shot request for the whole run, however many checks
// ask for it (they run side by side, and the port takes one program at a time). A port held by
// another program, the feeder as a rule, or no KELP-6 at all leaves nothing to measure.
class DeviceThermometer {
  public:
    // The strings are moved into const members, so the choice of device cannot change between
    // construction and the one request, whichever check triggers it.
    DeviceThermometer(std::string port, std::string serial)
        : port_(std::move(port)), serial_(std::move(serial)) {}
    // The first caller runs ask() with its own wait; callers arriving meanwhile block in call_once
    // until answer_ is set, then copy it. Their own wait is not used: if the first passes 2000 ms
    // and a second 500 ms, the second may still be held for the length of the first request.
    // Nothing writes answer_ after that, so reading it needs no lock.
    DeviceAnswer operator()(Millis wait) {
        std::call_once(asked_, [this, wait] { answer_ = ask(wait); });
        return answer_;
    }

  private:
    // Runs at most once per object, through asked_. No usable port gives an explicit {nullopt,
    // false}, while a port that opened but brought no answer gives a default-made DeviceAnswer;
    // keep the two returns distinct.
    DeviceAnswer ask(Millis wait) const {
        std::string port;
        if (choosePort(port_, serial_, port) != ok) return {std::nullopt, false};
        ConnectResult c = connect(port);
        if (!c.port) {
            // Goes to standard error so that the table or the JSON object on standard output stays
            // intact. EBUSY adds the hint that a feeder may hold the port.
            std::fprintf(stderr, "kelp6ctl: %s: %s%s; the KELP-6's temperature is not measured\n",
                         port.c_str(), c.error.c_str(),
                         c.err == EBUSY ? " (a running feeder?)" : "");
            return {std::nullopt, false};
        }
        const RequestResult r = request(c.port, 'T', wait);
        if (r.status != RequestResult::Status::answered) return {};
        // The first payload byte is skipped and the rest converted, so an answered request must
        // carry at least one byte here.
        return {temperatureCelsius(ByteView(r.payload).subspan(1))};
    }

    const std::string port_, serial_;
    // A once_flag can be neither copied nor moved, which makes the whole class so; runHealth
    // therefore shares one object through a shared_ptr.
    std::once_flag asked_;
    DeviceAnswer answer_;
};

void printTable(const std::vector<OnceResult>& results) {
    std::vector<std::vector<std::string>> rows = {{"CHECK", "TYPE", "VERDICT", "FOUND", "WANTED"}};
    for (const OnceResult& r : results) {
        std::string verdict = verdictName(r.reading.verdict);
        // Marks the rows that do not count towards the exit status: a failed check of warning
        // severity is shown as failed, yet the command can still end with 0.
        if (r.reading.verdict != Verdict::healthy && r.config->severity == Severity::warning)
            verdict += " (severity warning)";
        rows.push_back(
            {r.config->name, typeName(r.config->type), verdict, r.reading.text, r.threshold.text});
    }
    // One width for each of the five cells of a row. A new column needs this number raised too,
    // since the loop below indexes width by the row's own size.
    std::vector<std::size_t> width(5, 0);
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i)
            width[i] = std::max(width[i], row[i].size());
    // Each cell but the last is padded to its column's width plus two spaces: in a column 7 wide,
    // a cell of 4 characters gets 7 - 4 + 2 = 5 spaces. The last cell gets none, so lines do not
    // end in padding. Sizes are bytes, so non-ASCII text shifts the columns after it.
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row[i] + std::string(width[i] - row[i].size() + 2, ' ')
                                       : row[i];
        std::printf("%s\n", line.c_str());
    }
}

void printJson(const std::vector<OnceResult>& results, bool failed) {
    nlohmann::ordered_json checks = nlohmann::ordered_json::array();
    for (const OnceResult& r : results) {
        nlohmann::ordered_json j = {{"name", r.config->name},
                                    {"type", typeName(r.config->type)},
                                    {"severity", severityName(r.config->severity)},
                                    {"verdict", verdictName(r.reading.verdict)},
                                    {"value", nullptr},
                                    {"found", r.reading.text},
                                    {"threshold", nullptr},
                                    {"wanted", r.threshold.text},
                                    {"duration_seconds", r.seconds}};
        // Without a number the key keeps the null set above, so a reader finds the same keys in
        // each check's object.
        if (r.reading.value) j["value"] = *r.reading.value;
        if (r.threshold.value) j["threshold"] = *r.threshold.value;
        checks.push_back(std::move(j));
    }
    const nlohmann::ordered_json out = {{"healthy", !failed}, {"checks", checks}};
    // Indent -1 keeps the object on one line. The replace handler substitutes bytes that are not
    // valid UTF-8 in names or texts, where the default handler would throw.
    std::printf("%s\n",
                out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

int runHealth(const HealthArgs& a) {
    const LoadResult loaded = loadConfig(a.config);
    if (!loaded.config) {
        std::fprintf(stderr, "kelp6ctl: %s\n", loaded.error.c_str());
        return usage;
    }
    Environment env;
    env.procRoot = a.procRoot;
    env.sysRoot = a.sysRoot;
    auto thermometer = std::make_shared<DeviceThermometer>(a.port, a.serial);
    // The lambda holds the shared_ptr by value, so copies of the function share one thermometer
    // and its single answer, and keep it alive as long as they exist.
    env.deviceTemperature = [thermometer](Millis wait) { return (*thermometer)(wait); };
    const std::vector<OnceResult> results = runChecksOnce(*loaded.config, env);
    // Needs both a failed verdict and critical severity; any other combination leaves the exit
    // status at 0.
    bool failed = false;
    for (const OnceResult& r : results)
        failed |= r.reading.verdict == Verdict::failed && r.config->severity == Severity::critical;
    if (a.json)
        printJson(results, failed);
    else if (results.empty())
        std::printf("No checks in %s: the feeder feeds as it does without health checks.\n",
                    a.config.c_str());
    else
        printTable(results);
    // std::_Exit below does not flush stdio buffers, so without this the results could be lost
    // when output goes to a pipe or file.
    std::fflush(stdout);
    // A check still stuck holds a thread that cannot be joined: end without waiting for it.
    for (const OnceResult& r : results)
        if (!r.returned) std::_Exit(failed ? failure : ok);
    return failed ? failure : ok;
}

} // namespace

// The parser writes into *a by reference and the returned lambda owns it, so the Verb must be kept
// until parsing is over, and run() called only after it.
Verb addHealthVerb(CLI::App& app) {
    auto a = std::make_shared<HealthArgs>();
    CLI::App* cmd = app.add_subcommand(
        "health", "Run every health check of a configuration once and print what each found; "
                  "exit 0 healthy, 1 a critical check failed, 2 a usage or configuration error");
    cmd->add_option("--config", a->config, "The health configuration (TOML)")->required();
    cmd->add_flag("--json", a->json, "Print the results as one JSON object");
    CLI::Option* port = cmd->add_option(
        "--port", a->port, "The KELP-6 to ask for its temperature (default: the only one found)");
    cmd->add_option("--serial", a->serial,
                    "The KELP-6 with this USB serial number, to ask for its temperature")
        ->excludes(port);
    // For tests: fake /proc and /sys trees. Not part of the interface.
    cmd->add_option("--proc-root", a->procRoot)->group("");
    cmd->add_option("--sys-root", a->sysRoot)->group("");
    return {cmd, [a] { return runHealth(*a); }};
}

} // namespace kelp6::cli
