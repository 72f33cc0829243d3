// kelp6-sim: a simulated KELP-6 on a pseudo-terminal. Prints the port path to open, then answers
// the monitor until interrupted.
#include "sim.h"

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "-h") == 0 || std::strcmp(argv[k], "--help") == 0) {
            std::printf("usage: kelp6-sim\n"
                        "Opens a pseudo-terminal that behaves like a KELP-6, prints its path,\n"
                        "and answers until interrupted (Ctrl+C).\n");
            return 0;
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
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
