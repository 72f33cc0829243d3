// kelp6-sim: a simulated KELP-6 on a pseudo-terminal. Prints the port path to open, then answers
// the monitor until interrupted.
#include "sim.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
    bool greet = false;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--greet") == 0) {
            greet = true;
        } else {
            std::printf("usage: kelp6-sim [--greet]\n"
                        "Opens a pseudo-terminal that behaves like a KELP-6, prints its path,\n"
                        "and answers until interrupted (Ctrl+C).\n"
                        "  --greet  send a temperature report after the first message received\n");
            return std::strcmp(argv[k], "-h") == 0 || std::strcmp(argv[k], "--help") == 0 ? 0 : 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr); // the device thread inherits the mask

    kelp6::sim::SimDevice device;
    if (!device.ok()) {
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
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
