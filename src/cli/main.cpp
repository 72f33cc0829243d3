// kelp6ctl: the KELP-6 from the command line and as a service, for machines without a desktop.
//
//   kelp6ctl list [--all] [--json]
//   kelp6ctl temperature|log|reset-test|power-test|stop|reinit [--port P | --serial SN] [--json]
//   kelp6ctl status [--json]
//   kelp6ctl run [--port P | --serial SN] [--metrics-file F] [--poll-temperature SECONDS]
//                [--config FILE [--dry-run]] [--state-dir DIR] [--no-bus] [--keep-armed]
//   kelp6ctl health --config FILE [--json] | inhibit (--for TIME | --clear) | last-reset
#include "bus/feeder1.h"
#include "choose.h"
#include "health_verbs.h"
#include "service/service.h"
#include "slip/messages.h"
#include "utils/log.h"
#include "verbs.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace kelp6::cli;
using namespace kelp6::service;

// --port and --serial: one or the other names the device.
void addDeviceOptions(CLI::App* cmd, std::string& port, std::string& serial, const char* what) {
    // CLI11 keeps references to `port` and `serial` and fills them during the parse, so both
    // strings must outlive this call; the callers hand in fields of heap-held options. Both may
    // stay empty.
    CLI::Option* p = cmd->add_option(
        "--port", port, std::string("The port to ") + what + " (default: the only KELP-6 found)");
    CLI::Option* s = cmd->add_option(
        "--serial", serial,
        std::string("The KELP-6 with this USB serial number, under whatever port name it has"));
    // CLI11 makes an exclusion mutual, so this one call covers either order on the command line.
    // Giving both options is a parse error, which ends in parseFailed with the usage status.
    p->excludes(s);
}

int parseFailed(CLI::App& app, const CLI::ParseError& e) {
    // CLI11 reports --help as an exception too, with exit code 0; app.exit prints the help text
    // and returns that 0. Real errors carry CLI11's own codes, which are replaced by `usage` below
    // to match the statuses listed in the footer.
    if (e.get_exit_code() == 0) return app.exit(e); // --help
    std::fprintf(stderr, "kelp6ctl: %s\nRun 'kelp6ctl --help' for the verbs and options.\n",
                 e.what());
    return usage;
}

// The feeder, with the options as parsed.
template <class Options> int runVerb(Options& o) {
    // Edited in place, not copied: the feeder keeps a reference to these options for its whole
    // run, so `o` must live until runService returns.
    ServiceOptions& service = o.service;
    service.keepAlivePeriod = std::chrono::milliseconds(o.keepAliveMs);
    service.timeSyncPeriod = std::chrono::milliseconds(o.timeSyncMs);
    service.reconnectPoll = std::chrono::milliseconds(o.pollMs);
    // Left unset at 0, so the main loop neither plans nor enters its deliberate hang.
    if (o.hangMs > 0) service.hangLoopAfter = std::chrono::milliseconds(o.hangMs);
    if (!o.noBus) {
        service.busName = kelp6::bus::feederBusName(service.serial);
        // An empty name is no failure: Feeder::start skips the bus for it, just as with --no-bus,
        // and the feeding goes on.
        if (service.busName.empty())
            kelp6::logPrintln("The serial number is too long for a bus name of its own; the feeder "
                              "stays off the system bus");
    }
    service.busRetry = std::chrono::milliseconds(o.busRetryMs);
    // Set whether or not the feeder offers itself on the bus: --no-bus does not switch off the
    // disarming before a sleep.
    service.guardSleep = true;
    return runService(service);
}

// list
Verb addListVerb(CLI::App& app) {
    struct Options {
        bool all = false, json = false;
    };
    // Shared because the parser writes into the options after this function has returned and `run`
    // reads them later still. CLI11 owns none of it; the copy captured in `run` keeps them alive,
    // so the Verb must be kept until the parse is over.
    auto o = std::make_shared<Options>();
    CLI::App* cmd = app.add_subcommand("list", "List the KELP-6 ports: name and USB serial number");
    cmd->add_flag("--all", o->all, "List every serial port with its transport and VID:PID");
    cmd->add_flag("--json", o->json,
                  "One JSON object a port: name, serial, vid, pid, kelp6 (true or false)");
    return {cmd, [o] { return listVerb(o->all, o->json); }};
}

// One verb for each of the device's commands (temperature, log, reset-test…).
std::vector<Verb> addCommandVerbs(CLI::App& app) {
    struct Options {
        std::string port, serial;
        bool json = false;
    };
    std::vector<Verb> verbs;
    for (const kelp6::Command& c : kelp6::commands) {
        // Made anew for each command, so that no two subcommands write to the same port, serial or
        // json.
        auto o = std::make_shared<Options>();
        CLI::App* cmd = app.add_subcommand(
            c.verb, std::string(c.help) + ", wait up to 2 s for the answer and print it");
        addDeviceOptions(cmd, o->port, o->serial, "open");
        cmd->add_flag("--json", o->json, "Print the answer as one JSON object");
        verbs.push_back({cmd, [o, letter = c.letter] {
                             // The letter is copied into the closure, while the options are
                             // reached through the shared pointer and so are read as parsed, not
                             // as they stood at registration.
                             return oneShotVerb(letter, o->port, o->serial, o->json);
                         }});
    }
    return verbs;
}

// status
Verb addStatusVerb(CLI::App& app) {
    auto json = std::make_shared<bool>(false);
    CLI::App* cmd = app.add_subcommand(
        "status", "Show each running feeder service's device and state, from the system bus");
    cmd->add_flag("--json", *json, "One JSON object a feeder");
    return {cmd, [json] { return statusVerb(*json); }};
}

// run: the feeder service.
Verb addRunVerb(CLI::App& app) {
    struct Options {
        ServiceOptions service;
        bool noBus = false;
        // Plain milliseconds, so that the hidden options can bind to them; runVerb converts them
        // after the parse, 5000 becoming 5 s. Their range check applies to values given on the
        // command line, not to these defaults, which is how hangMs can be 0 for "off".
        int keepAliveMs = 5000, timeSyncMs = 10000, pollMs = 500, hangMs = 0, busRetryMs = 5000;
    };
    auto o = std::make_shared<Options>();
    ServiceOptions& service = o->service;
    CLI::App* cmd = app.add_subcommand(
        "run", "Feed the watchdog: keep-alive every 5 s, time every 10 s, reports on standard "
               "output, reconnect after a lost link; ends on SIGTERM or SIGINT");
    addDeviceOptions(cmd, service.port, service.serial, "use, and to wait for");
    cmd->add_option("--metrics-file", service.metricsFile,
                    "Keep Prometheus metrics in this file (for node_exporter's textfile "
                    "collector)");
    // The feeder asks only when this is above 0. A value outside the range, such as 86401, fails
    // the parse and ends with the usage status before any device is opened.
    cmd->add_option("--poll-temperature", service.pollTemperatureSeconds,
                    "Ask for the temperature every SECONDS, up to 86400 (0: never)")
        ->check(CLI::Range(0, 86400));
    cmd->add_option("--config", service.health.configPath,
                    "Health checks (TOML): the device is fed only while they pass; see "
                    "'kelp6ctl health'");
    cmd->add_flag("--dry-run", service.health.dryRun,
                  "Run the health checks, but only log what a failure would do");
    cmd->add_option("--state-dir", service.health.stateDir,
                    "Where the reset reason is kept (default /var/lib/kelp6ctl)");
    cmd->add_flag("--no-bus", o->noBus,
                  "Do not offer the device on the system bus (the window and the other verbs "
                  "then cannot reach it while this runs)");
    cmd->add_flag("--keep-armed", service.keepArmed,
                  "On a clean stop, leave the device armed instead of stopping its timer: a "
                  "feeder stopped for good then ends in a reset (also keep_armed in [feeder] "
                  "of the configuration)");
    // For tests: shorter periods, and a main loop that stops. Not part of the interface.
    const auto hidden = [cmd](const char* name, int& ms) {
        // An empty group keeps the option out of --help. The lower bound of 1 matters: with a
        // reconnect period of 0 the next look would be due at once each time, and the main loop
        // would spin while it waits for a device.
        cmd->add_option(name, ms)->group("")->check(CLI::Range(1, 3600000));
    };
    hidden("--keep-alive-ms", o->keepAliveMs);
    hidden("--time-sync-ms", o->timeSyncMs);
    hidden("--reconnect-poll-ms", o->pollMs);
    hidden("--hang-loop-after-ms", o->hangMs);
    // Bound directly because `hidden` takes only an int.
    cmd->add_option("--proc-root", service.health.procRoot)->group("");
    hidden("--bus-retry-ms", o->busRetryMs);
    return {cmd, [o] { return runVerb(*o); }};
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"kelp6ctl: the KELP-6 USB watchdog from the command line, and a feeder "
                 "service for machines without a desktop."};
    // Exactly one verb, neither none nor two.
    app.require_subcommand(1);
    app.footer("Exit status: 0 done, 1 failure (or the system bus did not answer in time), 2 "
               "usage, 3 no KELP-6 found (status: no feeder running), 4 port held by another "
               "program, 5 no answer within 2 s, 6 not authorised by polkit; status only: 7 a "
               "feeder guards nothing now (waiting for its device, or disarmed), 8 a feeder "
               "withholds keep-alives and the machine will be reset; 9 too many of your calls "
               "wait at the feeder service.\n\nThrough a feeder service anyone may read the "
               "temperature and the log; the other commands take an administrator's password, "
               "asked on the terminal, or root (sudo).");

    // The order of registration is the order in which --help lists the verbs.
    std::vector<Verb> verbs{addListVerb(app)};
    for (Verb& v : addCommandVerbs(app))
        verbs.push_back(std::move(v));
    verbs.push_back(addStatusVerb(app));
    verbs.push_back(addRunVerb(app));
    verbs.push_back(addHealthVerb(app));
    verbs.push_back(addInhibitVerb(app));
    verbs.push_back(addLastResetVerb(app));

    // Without this, a mistyped verb would read "A subcommand is required".
    const auto isVerb = [&](const std::string& word) {
        for (const Verb& v : verbs)
            if (v.cmd->get_name() == word) return true;
        return false;
    };
    // Looks at the first word only. One that starts with '-', such as --help, is left to the
    // parser, and so is an empty command line, which then fails for want of a verb.
    if (argc > 1 && argv[1][0] != '-' && !isVerb(argv[1])) {
        std::fprintf(stderr,
                     "kelp6ctl: unknown verb '%s'\n"
                     "Run 'kelp6ctl --help' for the verbs and options.\n",
                     argv[1]);
        return usage;
    }
    // Parsing only fills in the options; no verb has started yet. The verb runs outside this try,
    // so an exception from it is not mistaken for a bad command line.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return parseFailed(app, e);
    }
    // Its result becomes the exit status of the process, so a verb's `run` must return one of the
    // codes in the footer.
    for (const Verb& v : verbs)
        if (v.cmd->parsed()) return v.run();
    return usage; // require_subcommand(1) leaves none unparsed
}
