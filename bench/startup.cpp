// Start-up: time from launch to the window being mapped on the X server, and peak resident
// memory, for the monitor and for a bare Qt Widgets window in the same run.
//
//   xvfb-run -a kelp6-bench-startup [runs]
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

namespace {

struct Run {
    double ms = 0;
    long maxRssKiB = 0;
};

Run launch(xcb_connection_t* c, const char* program, const char* configDir) {
    // Drain what is pending from earlier runs.
    while (xcb_generic_event_t* e = xcb_poll_for_event(c))
        free(e);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        setenv("XDG_CONFIG_HOME", configDir, 1);
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
        execl(program, program, nullptr);
        _exit(127);
    }
    Run r;
    for (;;) {
        xcb_generic_event_t* e = xcb_wait_for_event(c);
        if (!e) break;
        const bool mapped = (e->response_type & 0x7F) == XCB_MAP_NOTIFY;
        free(e);
        if (mapped) break;
    }
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let it settle before the peak
    kill(pid, SIGTERM);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    r.maxRssKiB = ru.ru_maxrss;
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "no X display: run under xvfb-run -a\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);

    char dir[] = "/tmp/kelp6-startup-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::vector<double> monitorMs, bareMs, monitorRss, bareRss;
    for (int k = 0; k < runs + 1; ++k) { // the first pair warms the file cache
        Run b = launch(c, KELP6_BARE_PROGRAM, dir);
        Run m = launch(c, KELP6_MONITOR_PROGRAM, dir);
        if (k == 0) continue;
        bareMs.push_back(b.ms);
        monitorMs.push_back(m.ms);
        bareRss.push_back(b.maxRssKiB / 1024.0);
        monitorRss.push_back(m.maxRssKiB / 1024.0);
    }
    std::printf("start-up to window mapped (median of %d runs):\n", runs);
    std::printf("  bare Qt window  %6.1f ms, peak RSS %5.1f MiB\n", median(bareMs),
                median(bareRss));
    std::printf("  kelp6-monitor   %6.1f ms, peak RSS %5.1f MiB\n", median(monitorMs),
                median(monitorRss));
    std::printf("  ratio %.2f (goal <= 1.5), extra memory %.1f MiB (goal <= 10)\n",
                median(monitorMs) / median(bareMs), median(monitorRss) - median(bareRss));
    xcb_disconnect(c);
    return 0;
}
