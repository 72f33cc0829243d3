// kelp6ctl: the KELP-6 from the command line and as a service, for machines without a desktop.
//
//   kelp6ctl list [--all]
//   kelp6ctl temperature|log|reset-test|power-test|stop|reinit [--port P] [--json]
//   kelp6ctl run [--port P] [--metrics-file F] [--poll-temperature SECONDS]
#include "core/ports.h"
#include "core/reader.h"
#include "core/request.h"
#include "core/serial_port.h"
#include "choose.h"
#include "health_verbs.h"
#include "service.h"
#include "slip/messages.h"
#include "utils/render.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

using namespace kelp6;
using namespace kelp6::cli;

int list(bool all) {
    const Enumeration e = enumerateSerialPorts();
    if (!e.ok) {
        std::fprintf(stderr, "kelp6ctl: %s\n", enumerationError(e).c_str());
        return failure;
    }
    for (const PortInfo& p : e.ports) {
        const bool kelp6 = isKelp6(p);
        if (all)
            std::printf("%s\t%s\t%s:%s\t%s\n", p.name.c_str(), p.usb ? "usb" : "other",
                        p.vid.c_str(), p.pid.c_str(), p.serial.c_str());
        else if (kelp6)
            std::printf("%s\t%s\n", p.name.c_str(), p.serial.c_str());
    }
    return ok;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Keeps the rendered block the reader would show.
struct BlockView : IgnoringView {
    std::string block;
    void setGridText(const std::string& t) override { block = t; }
};

int oneShot(std::uint8_t letter, std::string port, bool json) {
    if (port.empty()) {
        const Exit chosen = chooseOnlyKelp6(port);
        if (chosen == noDevice) std::fprintf(stderr, "kelp6ctl: no KELP-6 found\n");
        if (chosen != ok) return chosen;
    }
    ConnectResult c = connect(port);
    if (!c.port) {
        if (c.error == portHeldText || c.error == std::strerror(EBUSY)) {
            std::fprintf(stderr, "kelp6ctl: %s is held by another program\n", port.c_str());
            return busy;
        }
        std::fprintf(stderr, "kelp6ctl: cannot open %s: %s\n", port.c_str(), c.error.c_str());
        return c.error == std::strerror(ENOENT) ? noDevice : failure;
    }
    const RequestResult r = request(c.port, letter, std::chrono::seconds(2));
    if (r.status == RequestResult::Status::noAnswer) {
        std::fprintf(stderr, "kelp6ctl: no answer from %s within 2 s\n", port.c_str());
        return noAnswer;
    }
    if (r.status != RequestResult::Status::answered) {
        std::fprintf(stderr, "kelp6ctl: %s: %s\n", port.c_str(), r.error.c_str());
        return failure;
    }
    const std::time_t now = std::time(nullptr);
    const ByteView rest = ByteView(r.payload).subspan(1);
    if (json) {
        std::string out = "{\"report\":" + jsonString(std::string(1, static_cast<char>(letter))) +
                          ",\"time\":" + jsonString(displayTime(now));
        if (letter == 'T') {
            const auto celsius = temperatureCelsius(rest);
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.1f", celsius.value_or(0));
            out += std::string(",\"temperature_celsius\":") + (celsius ? buf : "null");
        } else if (letter == 'L') {
            out += ",\"records\":[";
            bool first = true;
            for (const logType& rec : logRecords(rest)) {
                out += std::string(first ? "" : ",") + "{\"unix_time\":" + std::to_string(rec.ts) +
                       ",\"kind\":" + jsonString(eventName(rec.value)) + "}";
                first = false;
            }
            out += "]";
        }
        std::printf("%s}\n", out.c_str());
        return ok;
    }
    BlockView view;
    NoBlink noBlink;
    ReaderOptions opt;
    opt.clock = [now] { return now; };
    handleReport(r.payload, view, noBlink, opt);
    std::string text = view.block;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (!text.empty()) std::printf("%s\n", text.c_str());
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"kelp6ctl: the KELP-6 USB watchdog from the command line, and a feeder "
                 "service for machines without a desktop."};
    app.require_subcommand(1);
    app.footer("Exit status: 0 done, 1 failure, 2 usage, 3 no KELP-6 found, 4 port held by "
               "another program, 5 no answer within 2 s.");

    bool all = false;
    CLI::App* listCmd =
        app.add_subcommand("list", "List the KELP-6 ports: name and USB serial number");
    listCmd->add_flag("--all", all, "List every serial port with its transport and VID:PID");

    struct OneShotCmd {
        const char* verb;
        std::uint8_t letter;
        const char* help;
    };
    const OneShotCmd oneShots[] = {
        {"temperature", 'T', "Read the device's temperature"},
        {"log", 'L', "Read the device's event log"},
        {"reset-test", 'R', "Start a reset test"},
        {"power-test", 'P', "Start a power test"},
        {"stop", 'S', "Stop the device's timer"},
        {"reinit", 'E', "Re-initialise the device"},
    };
    std::string port;
    bool json = false;
    std::vector<std::pair<CLI::App*, std::uint8_t>> oneShotApps;
    for (const OneShotCmd& o : oneShots) {
        CLI::App* cmd = app.add_subcommand(
            o.verb, std::string(o.help) + ", wait up to 2 s for the answer and print it");
        cmd->add_option("--port", port, "The port to open (default: the only KELP-6 found)");
        cmd->add_flag("--json", json, "Print the answer as one JSON object");
        oneShotApps.emplace_back(cmd, o.letter);
    }

    cli::ServiceOptions service;
    int keepAliveMs = 5000, timeSyncMs = 10000, pollMs = 500;
    CLI::App* runCmd = app.add_subcommand(
        "run", "Feed the watchdog: keep-alive every 5 s, time every 10 s, reports on standard "
               "output, reconnect after a lost link; ends on SIGTERM or SIGINT");
    runCmd->add_option("--port", service.port, "The port to use (default: the only KELP-6 found)");
    runCmd->add_option("--metrics-file", service.metricsFile,
                       "Keep Prometheus metrics in this file (for node_exporter's textfile "
                       "collector)");
    runCmd
        ->add_option("--poll-temperature", service.pollTemperatureSeconds,
                     "Ask for the temperature every SECONDS, up to 86400 (0: never)")
        ->check(CLI::Range(0, 86400));
    // For tests: shorter periods. Not part of the interface.
    runCmd->add_option("--keep-alive-ms", keepAliveMs)->group("")->check(CLI::Range(1, 3600000));
    runCmd->add_option("--time-sync-ms", timeSyncMs)->group("")->check(CLI::Range(1, 3600000));
    runCmd->add_option("--reconnect-poll-ms", pollMs)->group("")->check(CLI::Range(1, 3600000));

    const HealthVerbs healthVerbs(app);

    const char* const tryHelp = "Run 'kelp6ctl --help' for the verbs and options.\n";
    // Without this, a mistyped verb would read "A subcommand is required".
    const auto isVerb = [&](const std::string& word) {
        for (const CLI::App* cmd : app.get_subcommands({}))
            if (cmd->get_name() == word) return true;
        return false;
    };
    if (argc > 1 && argv[1][0] != '-' && !isVerb(argv[1])) {
        std::fprintf(stderr, "kelp6ctl: unknown verb '%s'\n%s", argv[1], tryHelp);
        return usage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "kelp6ctl: %s\n%s", e.what(), tryHelp);
        return usage;
    }

    if (const auto status = healthVerbs.runParsed()) return *status;
    if (listCmd->parsed()) return list(all);
    for (const auto& [cmd, letter] : oneShotApps)
        if (cmd->parsed()) return oneShot(letter, port, json);
    service.keepAlivePeriod = std::chrono::milliseconds(keepAliveMs);
    service.timeSyncPeriod = std::chrono::milliseconds(timeSyncMs);
    service.reconnectPoll = std::chrono::milliseconds(pollMs);
    return cli::runService(service);
}
