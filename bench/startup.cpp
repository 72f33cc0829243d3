// Start-up: time from launch to the window being mapped, and peak resident memory, for the
// monitor and for a bare Qt Widgets window in the same run.
//
//   xvfb-run -a kelp6-bench-startup [runs]              on an X server
//   scripts/headless-sway kelp6-bench-startup [runs]    on a Wayland compositor (sway)
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

#include "sway_events.h"

namespace {

// Launches a bare Qt window and the monitor in turn, timing each from just before the fork until
// the display server reports a mapped window, then ends it and reads its peak memory. The display
// connection is set up once in main, before the first launch, and serves all runs. Medians over
// the runs give the ratio and the extra memory.
struct Run {
    double ms = 0;
    long maxRssKiB = 0;
};

// Waits until the launched program's window is mapped.
struct Display {
    // main sets just one of these two pointers, and it decides how waitForMap() waits.
    xcb_connection_t* x11 = nullptr;
    kelp6::bench::SwayEvents* sway = nullptr;

    // A map event left in the queue would end the next wait before its window appears.
    void drain() { // what is pending from earlier runs
        if (x11)
            while (xcb_generic_event_t* e = xcb_poll_for_event(x11))
                free(e);
    }
    void waitForMap() {
        if (sway) {
            sway->waitForNewWindow();
            return;
        }
        for (;;) {
            xcb_generic_event_t* e = xcb_wait_for_event(x11);
            // Null means the connection has failed, so no further event can come.
            if (!e) break;
            // The top bit only marks events sent by another client, so it is masked off before
            // comparing.
            const bool mapped = (e->response_type & 0x7F) == XCB_MAP_NOTIFY;
            free(e);
            if (mapped) break;
        }
    }
};

Run launch(Display& display, const char* program, const char* configDir) {
    display.drain();
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        // Both programs get the temporary directory, so the user's own settings do not affect the
        // figures.
        setenv("XDG_CONFIG_HOME", configDir, 1);
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
        execl(program, program, nullptr);
        // _exit skips the parent's exit handlers and stdio buffers, which the forked child has
        // copies of.
        _exit(127);
    }
    Run r;
    display.waitForMap();
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let it settle before the peak
    kill(pid, SIGTERM);
    int status = 0;
    rusage ru{};
    // wait4 reports the usage of this one child, so a larger earlier run cannot hide its peak.
    wait4(pid, &status, 0, &ru);
    r.maxRssKiB = ru.ru_maxrss;
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // The upper middle for an even count: 15 values give index 7, 4 values give index 2.
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    Display display;
    const char* swaySocket = std::getenv("SWAYSOCK");
    // Sway is chosen only if SWAYSOCK is set and DISPLAY is not; otherwise, or if subscribing
    // fails, X11 is used.
    kelp6::bench::SwayEvents sway(swaySocket && !std::getenv("DISPLAY") ? swaySocket : "");
    xcb_connection_t* c = nullptr;
    if (sway.ok()) {
        display.sway = &sway;
    } else {
        c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c)) {
            std::fprintf(stderr, "no display: run under xvfb-run -a or scripts/headless-sway\n");
            return 1;
        }
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        // Asks for map events of the root's children; the flush below sends the request before any
        // program starts.
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c);
        display.x11 = c;
    }

    char dir[] = "/tmp/kelp6-startup-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::vector<double> monitorMs, bareMs, monitorRss, bareRss;
    // For 15 runs, 16 pairs are launched and the first is dropped. Alternating the programs lets
    // slow changes in machine load touch both alike.
    for (int k = 0; k < runs + 1; ++k) { // the first pair warms the file cache
        Run b = launch(display, KELP6_BARE_PROGRAM, dir);
        Run m = launch(display, KELP6_MONITOR_PROGRAM, dir);
        if (k == 0) continue;
        bareMs.push_back(b.ms);
        monitorMs.push_back(m.ms);
        bareRss.push_back(b.maxRssKiB / 1024.0);
        monitorRss.push_back(m.maxRssKiB / 1024.0);
    }
    std::printf("start-up to window mapped on %s (median of %d runs):\n",
                display.sway ? "Wayland (sway)" : "X11", runs);
    std::printf("  bare Qt window  %6.1f ms, peak RSS %5.1f MiB\n", median(bareMs),
                median(bareRss));
    std::printf("  kelp6-monitor   %6.1f ms, peak RSS %5.1f MiB\n", median(monitorMs),
                median(monitorRss));
    std::printf("  ratio %.2f (goal <= 1.15), extra memory %.1f MiB (goal <= 5)\n",
                median(monitorMs) / median(bareMs), median(monitorRss) - median(bareRss));
    if (c) xcb_disconnect(c);
    return 0;
}
