// Idle cost of the monitor: CPU time, wake-ups (context switches of all its threads) and
// resident memory during a connected session that carries only keep-alives and time syncs.
//
//   kelp6-bench-idle [seconds] [--ctl | --ctl-floor | --floor]
//
// Default 60 s. Runs kelp6-monitor on the display it finds: Wayland with WAYLAND_DISPLAY set (run
// it under scripts/headless-sway), X11 with DISPLAY (xvfb-run -a), else offscreen; with --ctl the
// feeder service, kelp6ctl run, with its metrics file and on a message bus of the bench's own;
// with --ctl-floor the least a feeder can be (kelp6-min-feeder: one thread, one poll loop, the
// same writes), the floor under the feeder's figure; with --floor a bare Qt window that wakes as
// often as the monitor must and does nothing else, the floor under the monitor's figure. Prints
// each thread's share.
#include "sim.h"
#include "stats.h"
#include "support/private_bus.h"

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kelp6;
using namespace kelp6::bench;

namespace {

struct Thread {
    double cpu = 0; // seconds of run time
    long switches = 0;
};

struct Sample {
    double cpu = 0; // seconds, summed over the threads' run times (nanosecond counts)
    long switches = 0;
    long rssKiB = 0;
    std::map<std::string, Thread> threads; // by name and id
};

Sample sample(pid_t pid) {
    Sample s;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(tasks.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string name;
            std::getline(std::ifstream(tasks + "/" + e->d_name + "/comm"), name);
            Thread& t = s.threads[name + " (" + e->d_name + ")"];
            std::ifstream sched(tasks + "/" + e->d_name + "/schedstat");
            double ns = 0;
            if (sched >> ns) t.cpu = ns / 1e9;
            std::ifstream st(tasks + "/" + e->d_name + "/status");
            for (std::string l; std::getline(st, l);)
                if (l.find("ctxt_switches:") != std::string::npos)
                    t.switches += std::stol(l.substr(l.find(':') + 1));
            s.cpu += t.cpu;
            s.switches += t.switches;
        }
        closedir(d);
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(status, l);)
        if (l.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stol(l.substr(6));
    return s;
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const std::string mode = argc > 2 ? argv[2] : "";
    const bool ctl = mode == "--ctl";
    const bool floor = mode == "--floor";
    const bool ctlFloor = mode == "--ctl-floor";
    test::PrivateBus bus; // the feeder takes its name there and serves it
    sim::SimDevice dev;
    char dir[] = "/tmp/kelp6-idle-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string conf = std::string(dir) + "/org.kelp6.monitor";
    mkdir(conf.c_str(), 0700);
    std::ofstream(conf + "/preferences.conf") << "[General]\nPort=" << dev.path() << "\n";

    pid_t pid = fork();
    if (pid == 0) {
        setenv("XDG_CONFIG_HOME", dir, 1);
        setenv("XDG_RUNTIME_DIR", dir, 1);
        if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
        const std::string metrics = std::string(dir) + "/kelp6.prom";
        if (ctl)
            execl(KELP6CTL_PROGRAM, KELP6CTL_PROGRAM, "run", "--port", dev.path().c_str(),
                  "--metrics-file", metrics.c_str(), "--state-dir", dir, nullptr);
        else if (ctlFloor)
            execl(KELP6_MIN_FEEDER_PROGRAM, KELP6_MIN_FEEDER_PROGRAM, dev.path().c_str(),
                  metrics.c_str(), nullptr);
        else if (floor)
            execl(KELP6_BARE_PROGRAM, KELP6_BARE_PROGRAM, "--wake", nullptr);
        else
            execl(KELP6_MONITOR_PROGRAM, KELP6_MONITOR_PROGRAM, nullptr);
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3)); // start-up done, session running
    const Sample a = sample(pid);
    const std::size_t framesBefore = dev.received().size();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Sample b = sample(pid);
    const std::size_t frames = dev.received().size() - framesBefore;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);

    const double cpuPct = 100.0 * (b.cpu - a.cpu) / seconds;
    const double wakeups = double(b.switches - a.switches) / seconds;
    // Each keep-alive wakes the sender; its answer wakes the decoder, the reader and the UI
    // thread twice (the blink on and off): 5 per 5 s. Each time sync wakes its sender: 1 per 10 s.
    const double protocol = 5.0 / 5 + 1.0 / 10;
    const char* platform = ctl || ctlFloor             ? "no display"
                           : getenv("WAYLAND_DISPLAY") ? "Wayland"
                           : getenv("DISPLAY")         ? "X11"
                                                       : "offscreen";
    std::printf("idle cost of %s on %s over %d s connected (%zu messages reached the device):\n",
                ctl        ? "kelp6ctl run"
                : ctlFloor ? "the least feeder (one thread, one poll loop, the same writes)"
                : floor    ? "a bare window waking as often"
                           : "kelp6-monitor",
                platform, seconds, frames);
    std::printf("  CPU %.4f%% of one core\n", cpuPct);
    std::printf("  resident memory %.1f MiB\n", b.rssKiB / 1024.0);
    if (floor || ctlFloor)
        std::printf("  wake-ups %.2f/s\n", wakeups);
    else
        std::printf("  wake-ups %.2f/s; the protocol's own traffic accounts for about %.2f/s; "
                    "beyond it %.2f/s (goal < 1/s)\n",
                    wakeups, protocol, wakeups - protocol);
    std::printf("  by thread (CPU %% of one core, wake-ups/s):\n");
    for (const auto& [name, t] : b.threads) {
        const auto before = a.threads.find(name);
        const Thread t0 = before == a.threads.end() ? Thread{} : before->second;
        std::printf("    %-28s %8.4f%% %6.2f/s\n", name.c_str(), 100.0 * (t.cpu - t0.cpu) / seconds,
                    double(t.switches - t0.switches) / seconds);
    }
    return 0;
}
