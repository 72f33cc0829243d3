// kelp6-sim: a simulated KELP-6 on a pseudo-terminal, or on an existing tty (--tty, e.g. a USB
// gadget's /dev/ttyGS0). Prints the port path to open, then answers the monitor until
// interrupted. SIGUSR1 unplugs it and plugs it in again (a new pseudo-terminal; the new path is
// printed, and the --link path follows it); SIGUSR2 stops reading the line, or resumes (a
// stalled device).
#include "sim.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>

namespace {

int usage(int status) {
    std::printf(
        "usage: kelp6-sim [--greet] [--link PATH | --tty PATH [--power-loss-after SECONDS]]\n"
        "                 [--log-file FILE] [--relay-after SECONDS [--relay-command CMD]]\n"
        "                 [--trace]\n"
        "Opens a pseudo-terminal that behaves like a KELP-6, prints its path,\n"
        "and answers until interrupted (Ctrl+C).\n"
        "  --greet              send a temperature report after the first message received\n"
        "  --link PATH          keep a symbolic link at PATH to the current pseudo-terminal\n"
        "  --tty PATH           serve this tty instead (a USB gadget's serial port, such as\n"
        "                       /dev/ttyGS0), set raw; opened again after each hang-up\n"
        "  --power-loss-after SECONDS  with --tty: a line gone this long (3 by default) is a\n"
        "                       power loss, which disarms the relay; a line back sooner was a\n"
        "                       bus reset (the machine waking from suspend), and the relay\n"
        "                       keeps counting towards its deadline as it was\n"
        "  --log-file FILE      keep the device's event log in FILE (\"UNIX-SECONDS Reset\" a\n"
        "                       line, ten at most), read at start, written through on each event\n"
        "  --relay-after SECONDS  the reset relay: once a keep-alive came, SECONDS without one\n"
        "                       log a Reset event and run the relay command; disarmed until the\n"
        "                       next keep-alive, and by 'S', 'E' or a power loss; it counts\n"
        "                       the time the machine spends suspended\n"
        "  --relay-command CMD  what the relay does, run by /bin/sh -c (e.g. a machine reset)\n"
        "  --trace              print each message received as a line on standard output\n"
        "Signals: SIGUSR1 unplugs and plugs in again, SIGUSR2 stalls or resumes reading.\n");
    return status;
}

// What the command line asked for. An empty string means the option was not given, and relayAfter
// 0 means no relay. powerLossAfter needs -1 for "not given", because 0 is a value the user may
// choose.
struct Options {
    bool greet = false;
    bool trace = false;
    std::string link, tty, logFile, relayCommand;
    double relayAfter = 0;
    double powerLossAfter = -1; // the device's default
};

// 0 when parsed, -1 when the help was asked for, else 2 (usage).
int parse(int argc, char** argv, Options& o) {
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        // An option that needs a value but comes last matches no branch below and ends in the
        // usage text with status 2.
        const bool hasValue = k + 1 < argc;
        if (a == "--greet") {
            o.greet = true;
        } else if (a == "--trace") {
            o.trace = true;
        } else if (a == "--link" && hasValue) {
            o.link = argv[++k];
        } else if (a == "--tty" && hasValue) {
            o.tty = argv[++k];
        } else if (a == "--log-file" && hasValue) {
            o.logFile = argv[++k];
        } else if (a == "--relay-command" && hasValue) {
            o.relayCommand = argv[++k];
        } else if (a == "--relay-after" && hasValue) {
            char* end = nullptr;
            o.relayAfter = std::strtod(argv[++k], &end);
            // The end pointer catches trailing text such as "5s". The range is written as a
            // negated test so that a NaN, which strtod accepts and which fails every comparison,
            // is refused too.
            if (*end != '\0' || !(o.relayAfter > 0 && o.relayAfter <= 86400)) {
                std::fprintf(stderr, "kelp6-sim: --relay-after: seconds, above 0, wanted\n");
                return 2;
            }
        } else if (a == "--power-loss-after" && hasValue) {
            char* end = nullptr;
            o.powerLossAfter = std::strtod(argv[++k], &end);
            if (*end != '\0' || !(o.powerLossAfter >= 0 && o.powerLossAfter <= 86400)) {
                std::fprintf(stderr, "kelp6-sim: --power-loss-after: seconds, 0 or more, wanted\n");
                return 2;
            }
        } else {
            const bool help = a == "-h" || a == "--help";
            usage(help ? 0 : 2);
            return help ? -1 : 2;
        }
    }
    // These checks wait until the whole line is read, so the order of the options does not matter.
    if (!o.link.empty() && !o.tty.empty()) {
        std::fprintf(stderr, "kelp6-sim: --link is for a pseudo-terminal, not with --tty\n");
        return 2;
    }
    if (o.powerLossAfter >= 0 && o.tty.empty()) {
        std::fprintf(stderr, "kelp6-sim: --power-loss-after is for --tty\n");
        return 2;
    }
    if (!o.relayCommand.empty() && o.relayAfter <= 0) {
        std::fprintf(stderr, "kelp6-sim: --relay-command needs --relay-after\n");
        return 2;
    }
    return 0;
}

// Wall-clock time as Unix seconds with three decimals, the milliseconds padded with zeros:
// 1797416319007 ms becomes "1797416319.007".
std::string stamp() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    return text;
}

// Runs on the thread that reads the line, after the device has acted on the message and released
// its lock, so time spent here delays the next read.
void trace(const kelp6::sim::Received& r) {
    const kelp6::Bytes& p = r.payload;
    std::string what;
    // The keep-alive is tested first because 'U' would also pass as a command letter below. What
    // fits none of the forms, an empty payload included, is shown as a bad frame.
    if (p.size() == 1 && p[0] == 'U') {
        what = "keep-alive";
    } else if (const auto t = kelp6::sim::timeSyncSeconds(p)) {
        what = "time-sync " + std::to_string(*t);
    } else if (p.size() == 1 && p[0] >= 'A' && p[0] <= 'Z') {
        what = std::string("command ") + static_cast<char>(p[0]);
    } else {
        what = "bad-frame";
    }
    std::printf("%s %s\n", stamp().c_str(), what.c_str());
    // Output to a pipe or a file is buffered in blocks, so without the flush a reader would see
    // the messages late.
    std::fflush(stdout);
}

// Runs `command` through the shell with default signal handling, and waits for it.
void runRelayCommand(const std::string& command) {
    // A spawned program inherits the signal mask, and main() blocks five signals. Without the
    // empty mask set here, the command and its children would start with SIGTERM and SIGINT
    // blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, hence strerror(err) and not errno below.
    const int err = posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        std::fprintf(stderr, "kelp6-sim: relay command: %s\n", std::strerror(err));
        return;
    }
    int status = 0;
    // Waiting keeps the relay's thread busy until the command ends. Keep-alives still move the
    // deadline meanwhile, but a new firing has to wait, and so does the relay's destructor, which
    // joins that thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "kelp6-sim: relay command ended with status %d\n", status);
}

// The notices, the power loss, the trace and the relay, as the options ask.
void configure(kelp6::sim::SimDevice& device, const Options& o) {
    device.setNotices([](const std::string& line) {
        std::fprintf(stderr, "%s kelp6-sim: %s\n", stamp().c_str(), line.c_str());
        std::fflush(stderr);
    });
    // Tests for 0 or more, not for above 0: a loss after 0 s is a valid choice. 1.5 s is passed on
    // as 1500 ms.
    if (o.powerLossAfter >= 0)
        device.setPowerLossAfter(
            std::chrono::milliseconds(static_cast<long long>(o.powerLossAfter * 1000)));
    if (o.trace) device.setObserver(trace);
    if (o.relayAfter > 0) {
        const auto after = std::chrono::milliseconds(static_cast<long long>(o.relayAfter * 1000));
        // The options are captured by copy, so the action stays valid however long the relay keeps
        // it. The device appends the Reset record before it calls this.
        device.setRelay(after, [o] {
            std::fprintf(stderr, "%s kelp6-sim: no keep-alive for %g s: Reset logged%s%s\n",
                         stamp().c_str(), o.relayAfter,
                         o.relayCommand.empty() ? "" : ", relay: ", o.relayCommand.c_str());
            std::fflush(stderr);
            if (!o.relayCommand.empty()) runRelayCommand(o.relayCommand);
        });
    }
}

// SIGUSR1 replugs the device, SIGUSR2 stops or resumes its reading; the others in `set` end
// it. The exit status.
int untilStopped(kelp6::sim::SimDevice& device, const sigset_t& set) {
    bool reading = true;
    for (;;) {
        int sig = 0;
        // sigwait takes a blocked signal as an ordinary return, not in a handler, so the code
        // below may lock, allocate and print. Signals of the same kind do not queue: two SIGUSR2
        // sent before the first is taken count as one toggle.
        sigwait(&set, &sig);
        if (sig == SIGUSR1) {
            // Both tests are needed: replug() returns true once the line is up, even if the
            // symbolic link could not be moved to it, and then only error() tells.
            if (!device.replug() || !device.error().empty()) {
                std::fprintf(stderr, "kelp6-sim: %s\n", device.error().c_str());
                return 1;
            }
            std::printf("%s\n", device.path().c_str());
            std::fflush(stdout);
        } else if (sig == SIGUSR2) {
            // A replug leaves the device's reading state alone, so this flag stays in step with it
            // across SIGUSR1.
            reading = !reading;
            device.setReading(reading);
        } else {
            return 0;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    // Status 0 means carry on, so the help request comes back as -1 and is turned into a
    // successful exit here.
    if (const int status = parse(argc, argv, o)) return status < 0 ? 0 : status;
    sigset_t set;
    sigemptyset(&set);
    // They must be blocked before the device is made, since its constructor starts a thread. A
    // thread that left one unblocked could receive it, and the default action would end the
    // process without the device's clean-up.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2})
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr); // the device's threads inherit the mask

    // Built in place, without a move: the device's thread already holds a pointer to this object
    // when the constructor returns.
    kelp6::sim::SimDevice device = o.tty.empty() ? kelp6::sim::SimDevice(o.link)
                                                 : kelp6::sim::SimDevice(kelp6::sim::OnTty{o.tty});
    if (!device.ok() || !device.error().empty()) { // no line, or no link to it
        std::fprintf(stderr, "kelp6-sim: %s\n", device.error().c_str());
        return 1;
    }
    if (!o.logFile.empty() && !device.useLogFile(o.logFile)) {
        std::fprintf(stderr, "kelp6-sim: %s\n", device.error().c_str());
        return 1;
    }
    configure(device, o);
    // Printed only after the log file, relay and observer are in place, so a script that waits for
    // this line before opening the port finds the device fully set up.
    std::printf("%s\n", device.path().c_str());
    std::fflush(stdout);
    // Declared after the device so that it is destroyed first: its destructor requests a stop and
    // joins while the device it uses still exists.
    std::jthread greeter;
    if (o.greet)
        greeter = std::jthread([&device](std::stop_token st) {
            // Waits in slices of 200 ms, because the wait itself does not watch the stop token; a
            // stop is noticed within about one slice.
            while (!st.stop_requested() &&
                   !device.waitForReceived(1, std::chrono::milliseconds(200))) {
            }
            // Same layout as the answer to 'T', low byte first: 0x0B94 is 2964, or 296.4 K in
            // tenths of a kelvin.
            const std::uint8_t report[] = {'T', 0x94, 0x0B};
            // The loop also ends on a stop, so the token is checked again before sending.
            if (!st.stop_requested()) device.sendReport(report);
        });
    return untilStopped(device, set);
}
