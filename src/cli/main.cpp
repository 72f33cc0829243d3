// kelp6ctl: the KELP-6 from the command line and as a service, for machines without a desktop.
//
//   kelp6ctl list [--all] [--json]
//   kelp6ctl temperature|log|reset-test|power-test|stop|reinit [--port P | --serial SN] [--json]
//   kelp6ctl status [--json]
//   kelp6ctl run [--port P | --serial SN] [--metrics-file F] [--poll-temperature SECONDS]
//                [--config FILE [--dry-run]] [--state-dir DIR] [--no-bus] [--keep-armed]
//   kelp6ctl health --config FILE [--json] | inhibit (--for TIME | --clear) | last-reset
#include "choose.h"
#include "core/bus_names.h"
#include "health_verbs.h"
#include "service.h"
#include "utils/log.h"
#include "verbs.h"

#include <CLI/CLI.hpp>
#include <cstdio>

namespace {

using namespace kelp6::cli;

// --port and --serial: one or the other names the device.
void addDeviceOptions(CLI::App* cmd, std::string& port, std::string& serial, const char* what) {
    CLI::Option* p = cmd->add_option(
        "--port", port, std::string("The port to ") + what + " (default: the only KELP-6 found)");
    CLI::Option* s = cmd->add_option(
        "--serial", serial,
        std::string("The KELP-6 with this USB serial number, under whatever port name it has"));
    // Giving both options is a parse error, so the verbs see at most one of the two strings filled
    // from the command line.
    p->excludes(s);
}

// Turns the parser's many error codes into the single usage status that the footer promises. Help
// also arrives as an exception, with exit code 0, and is left to app.exit, which prints it and
// returns 0.
int parseFailed(CLI::App& app, const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e); // --help
    std::fprintf(stderr, "kelp6ctl: %s\nRun 'kelp6ctl --help' for the verbs and options.\n",
                 e.what());
    return usage;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"kelp6ctl: the KELP-6 USB watchdog from the command line, and a feeder "
                 "service for machines without a desktop."};
    // A positive number sets both minimum and maximum, so exactly one verb is parsed. The dispatch
    // at the end relies on this: when no other verb matched, it must be run.
    app.require_subcommand(1);
    app.footer("Exit status: 0 done, 1 failure (or the system bus did not answer in time), 2 "
               "usage, 3 no KELP-6 found (status: no feeder running), 4 port held by another "
               "program, 5 no answer within 2 s, 6 not authorised by polkit; status only: 7 a "
               "feeder guards nothing now (waiting for its device, or disarmed), 8 a feeder "
               "withholds keep-alives and the machine will be reset; 9 too many of your calls "
               "wait at the feeder service.\n\nThrough a feeder service anyone may read the "
               "temperature and the log; the other commands take an administrator's password, "
               "asked on the terminal, or root (sudo).");

    // Several subcommands bind their --json to this one variable. That works because only one
    // subcommand can be parsed in a run.
    bool all = false, json = false;
    CLI::App* listCmd =
        app.add_subcommand("list", "List the KELP-6 ports: name and USB serial number");
    listCmd->add_flag("--all", all, "List every serial port with its transport and VID:PID");
    listCmd->add_flag("--json", json,
                      "One JSON object a port: name, serial, vid, pid, kelp6 (true or false)");

    struct OneShotCmd {
        const char* verb;
        std::uint8_t letter;
        const char* help;
    };
    // Adding a row is enough to add a verb: the loop below makes its subcommand, and the dispatch
    // passes its letter to oneShotVerb.
    const OneShotCmd oneShots[] = {
        {"temperature", 'T', "Read the device's temperature"},
        {"log", 'L', "Read the device's event log"},
        {"reset-test", 'R', "Start a reset test"},
        {"power-test", 'P', "Start a power test"},
        {"stop", 'S', "Stop the device's timer"},
        {"reinit", 'E', "Re-initialise the device"},
    };
    // Bound by each one-shot subcommand; the run verb has its own pair inside service, so the two
    // do not mix.
    std::string port, serial;
    // Remembers which letter belongs to which subcommand, as the parser only tells whether a
    // subcommand was parsed.
    std::vector<std::pair<CLI::App*, std::uint8_t>> oneShotApps;
    for (const OneShotCmd& o : oneShots) {
        CLI::App* cmd = app.add_subcommand(
            o.verb, std::string(o.help) + ", wait up to 2 s for the answer and print it");
        addDeviceOptions(cmd, port, serial, "open");
        cmd->add_flag("--json", json, "Print the answer as one JSON object");
        oneShotApps.emplace_back(cmd, o.letter);
    }

    CLI::App* statusCmd = app.add_subcommand(
        "status", "Show each running feeder service's device and state, from the system bus");
    statusCmd->add_flag("--json", json, "One JSON object a feeder");

    ServiceOptions service;
    // Plain integers for the parser to fill, in milliseconds; they become chrono durations after
    // parsing. The first two defaults are the 5 s and 10 s named in the help text, which must be
    // changed along with them.
    int keepAliveMs = 5000, timeSyncMs = 10000, pollMs = 500, hangMs = 0, busRetryMs = 5000;
    CLI::App* runCmd = app.add_subcommand(
        "run", "Feed the watchdog: keep-alive every 5 s, time every 10 s, reports on standard "
               "output, reconnect after a lost link; ends on SIGTERM or SIGINT");
    addDeviceOptions(runCmd, service.port, service.serial, "use, and to wait for");
    runCmd->add_option("--metrics-file", service.metricsFile,
                       "Keep Prometheus metrics in this file (for node_exporter's textfile "
                       "collector)");
    runCmd
        ->add_option("--poll-temperature", service.pollTemperatureSeconds,
                     "Ask for the temperature every SECONDS, up to 86400 (0: never)")
        ->check(CLI::Range(0, 86400));
    // Only stored here: the file is not read while parsing, so a bad one is not a usage error at
    // this point.
    runCmd->add_option("--config", service.health.configPath,
                       "Health checks (TOML): the device is fed only while they pass; see "
                       "'kelp6ctl health'");
    runCmd->add_flag("--dry-run", service.health.dryRun,
                     "Run the health checks, but only log what a failure would do");
    runCmd->add_option("--state-dir", service.health.stateDir,
                       "Where the reset reason is kept (default /var/lib/kelp6ctl)");
    bool noBus = false;
    runCmd->add_flag("--no-bus", noBus,
                     "Do not offer the device on the system bus (the window and the other verbs "
                     "then cannot reach it while this runs)");
    runCmd->add_flag("--keep-armed", service.keepArmed,
                     "On a clean stop, leave the device armed instead of stopping its timer: a "
                     "feeder stopped for good then ends in a reset (also keep_armed in [feeder] "
                     "of the configuration)");
    // For tests: shorter periods, and a main loop that stops. Not part of the interface.
    runCmd->add_option("--keep-alive-ms", keepAliveMs)->group("")->check(CLI::Range(1, 3600000));
    runCmd->add_option("--time-sync-ms", timeSyncMs)->group("")->check(CLI::Range(1, 3600000));
    runCmd->add_option("--reconnect-poll-ms", pollMs)->group("")->check(CLI::Range(1, 3600000));
    // The range starts at 1, so hangMs can be 0 only when the option was not given; the dispatch
    // uses that 0 as "not set".
    runCmd->add_option("--hang-loop-after-ms", hangMs)->group("")->check(CLI::Range(1, 3600000));
    runCmd->add_option("--proc-root", service.health.procRoot)->group("");
    runCmd->add_option("--bus-retry-ms", busRetryMs)->group("")->check(CLI::Range(1, 3600000));

    // Has to be built before the parse, which needs its subcommands, and before isVerb is used, or
    // health, inhibit and last-reset would be refused as unknown. It also owns the variables those
    // options write to, so it must live until the verb has run.
    const HealthVerbs healthVerbs(app);

    // Without this, a mistyped verb would read "A subcommand is required".
    const auto isVerb = [&](const std::string& word) {
        // The empty filter returns all registered subcommands; the overload without an argument
        // would return only the parsed ones, and there are none yet.
        for (const CLI::App* cmd : app.get_subcommands({}))
            if (cmd->get_name() == word) return true;
        return false;
    };
    // Looks at the first word only, and leaves anything starting with '-' to the parser, so
    // "kelp6ctl --help" still works. An empty first word counts as an unknown verb, since its
    // first character is the terminating zero.
    if (argc > 1 && argv[1][0] != '-' && !isVerb(argv[1])) {
        std::fprintf(stderr,
                     "kelp6ctl: unknown verb '%s'\n"
                     "Run 'kelp6ctl --help' for the verbs and options.\n",
                     argv[1]);
        return usage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return parseFailed(app, e);
    }

    // Tests whether a status is present, not its value: a health verb that ended with 0 still
    // returns here instead of falling through to the feeder.
    if (const auto status = healthVerbs.runParsed()) return *status;
    if (listCmd->parsed()) return listVerb(all, json);
    if (statusCmd->parsed()) return statusVerb(json);
    // No match after this loop leaves only run, whose settings are completed below from the parsed
    // numbers.
    for (const auto& [cmd, letter] : oneShotApps)
        if (cmd->parsed()) return oneShotVerb(letter, port, serial, json);
    service.keepAlivePeriod = std::chrono::milliseconds(keepAliveMs);
    service.timeSyncPeriod = std::chrono::milliseconds(timeSyncMs);
    service.reconnectPoll = std::chrono::milliseconds(pollMs);
    // Left untouched without the test option, so the service keeps its own default for it.
    if (hangMs > 0) service.hangLoopAfter = std::chrono::milliseconds(hangMs);
    if (!noBus) {
        // Derived after parsing because it depends on --serial. An empty result is not fatal: it
        // is logged and the service starts anyway, since feeding the device does not need the bus.
        service.busName = kelp6::feederBusName(service.serial);
        if (service.busName.empty())
            kelp6::logPrintln("The serial number is too long for a bus name of its own; the feeder "
                              "stays off the system bus");
    }
    service.busRetry = std::chrono::milliseconds(busRetryMs);
    service.guardSleep = true;
    // Blocks for the life of the service; its result becomes the exit status of the process.
    return runService(service);
}
