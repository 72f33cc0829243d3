// kelp6-sim: a simulated KELP-6 on a pseudo-terminal. Prints the port path to open, then answers
// the monitor until interrupted. SIGUSR1 unplugs it and plugs it in again (a new pseudo-terminal;
// the new path is printed, and the --link path follows it); SIGUSR2 stops reading the line, or
// resumes (a stalled device).
#include "sim.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

int usage(int status) {
    std::printf(
        "usage: kelp6-sim [--greet] [--link PATH]\n"
        "Opens a pseudo-terminal that behaves like a KELP-6, prints its path,\n"
        "and answers until interrupted (Ctrl+C).\n"
        "  --greet      send a temperature report after the first message received\n"
        "  --link PATH  keep a symbolic link at PATH to the current pseudo-terminal\n"
        "Signals: SIGUSR1 unplugs and plugs in again, SIGUSR2 stalls or resumes reading.\n");
    return status;
}

} // namespace

int main(int argc, char** argv) {
    bool greet = false;
    std::string link;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--greet") == 0) {
            greet = true;
        } else if (std::strcmp(argv[k], "--link") == 0 && k + 1 < argc) {
            link = argv[++k];
        } else {
            const bool help =
                std::strcmp(argv[k], "-h") == 0 || std::strcmp(argv[k], "--help") == 0;
            return usage(help ? 0 : 2);
        }
    }
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2})
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr); // the device thread inherits the mask

    kelp6::sim::SimDevice device(link);
    if (!device.ok() || !device.error().empty()) { // no line, or no link to it
        std::fprintf(stderr, "kelp6-sim: %s\n", device.error().c_str());
        return 1;
    }
    std::printf("%s\n", device.path().c_str());
    std::fflush(stdout);
    std::jthread greeter;
    if (greet)
        greeter = std::jthread([&device](std::stop_token st) {
            while (!st.stop_requested() &&
                   !device.waitForReceived(1, std::chrono::milliseconds(200))) {
            }
            const std::uint8_t report[] = {'T', 0x94, 0x0B};
            if (!st.stop_requested()) device.sendReport(report);
        });
    bool reading = true;
    for (;;) {
        int sig = 0;
        sigwait(&set, &sig);
        if (sig == SIGUSR1) {
            if (!device.replug() || !device.error().empty()) {
                std::fprintf(stderr, "kelp6-sim: %s\n", device.error().c_str());
                return 1;
            }
            std::printf("%s\n", device.path().c_str());
            std::fflush(stdout);
        } else if (sig == SIGUSR2) {
            reading = !reading;
            device.setReading(reading);
        } else {
            return 0;
        }
    }
}
