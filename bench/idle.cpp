// Idle cost of the monitor: CPU time, wake-ups (context switches of all its threads) and
// resident memory during a connected session that carries only keep-alives and time syncs.
//
//   kelp6-bench-idle [seconds] [--ctl | --ctl-floor | --floor]
//   KELP6CTL=/another/build/kelp6ctl kelp6-bench-idle [seconds] --ctl
//
// Default 60 s. Runs kelp6-monitor on the display it finds: Wayland with WAYLAND_DISPLAY set (run
// it under scripts/headless-sway), X11 with DISPLAY (xvfb-run -a), else offscreen; with --ctl the
// feeder service, kelp6ctl run, with its metrics file and on a message bus of the bench's own;
// with --ctl-floor the least a feeder can be (kelp6-min-feeder: one thread, one poll loop, the
// same writes), the floor under the feeder's figure, which --ctl also runs beside the feeder and
// sets against it; with --floor a bare Qt window that wakes as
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
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

struct Run {
    pid_t pid = -1;
    std::unique_ptr<sim::SimDevice> dev;
    Sample a;
    std::size_t framesBefore = 0;
};

// Starts `mode`'s program on a simulated device of its own, with its files under `dir`.
Run start(const std::string& mode, const std::string& dir) {
    Run r;
    r.dev = std::make_unique<sim::SimDevice>();
    const std::string conf = dir + "/org.kelp6.monitor";
    mkdir(conf.c_str(), 0700);
    std::ofstream(conf + "/preferences.conf") << "[General]\nPort=" << r.dev->path() << "\n";
    const std::string port = r.dev->path();
    r.pid = fork();
    if (r.pid == 0) {
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
        const std::string metrics = dir + "/kelp6.prom";
        // KELP6CTL sets another build's feeder against this one's, in the same conditions.
        const char* ctl = getenv("KELP6CTL") ? getenv("KELP6CTL") : KELP6CTL_PROGRAM;
        if (mode == "--ctl")
            execl(ctl, ctl, "run", "--port", port.c_str(), "--metrics-file", metrics.c_str(),
                  "--state-dir", dir.c_str(), nullptr);
        else if (mode == "--ctl-floor")
            execl(KELP6_MIN_FEEDER_PROGRAM, KELP6_MIN_FEEDER_PROGRAM, port.c_str(), metrics.c_str(),
                  nullptr);
        else if (mode == "--floor")
            execl(KELP6_BARE_PROGRAM, KELP6_BARE_PROGRAM, "--wake", nullptr);
        else
            execl(KELP6_MONITOR_PROGRAM, KELP6_MONITOR_PROGRAM, nullptr);
        _exit(127);
    }
    return r;
}

// Prints what `run` cost since its first sample; its CPU share of one core.
double report(const std::string& mode, Run& run, int seconds) {
    const Sample b = sample(run.pid);
    const std::size_t frames = run.dev->received().size() - run.framesBefore;
    kill(run.pid, SIGTERM);
    int status = 0;
    waitpid(run.pid, &status, 0);

    const Sample& a = run.a;
    const bool ctl = mode == "--ctl", ctlFloor = mode == "--ctl-floor", floor = mode == "--floor";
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
    if (floor || ctlFloor || ctl)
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
    return cpuPct;
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const std::string mode = argc > 2 ? argv[2] : "";
    test::PrivateBus bus; // the feeder takes its name there and serves it
    char dir[] = "/tmp/kelp6-idle-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    // The feeder is measured beside its floor, in the same run: the same machine, the same load.
    std::vector<std::string> modes{mode};
    if (mode == "--ctl") modes.push_back("--ctl-floor");
    std::vector<Run> runs;
    for (const std::string& m : modes) {
        const std::string d = std::string(dir) + "/" + (m.empty() ? "monitor" : m.substr(2));
        mkdir(d.c_str(), 0700);
        runs.push_back(start(m, d));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3)); // start-up done, session running
    for (Run& r : runs) {
        r.a = sample(r.pid);
        r.framesBefore = r.dev->received().size();
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::vector<double> cpu;
    for (std::size_t k = 0; k < runs.size(); ++k)
        cpu.push_back(report(modes[k], runs[k], seconds));
    if (cpu.size() == 2 && cpu[1] > 0)
        std::printf("kelp6ctl run against the least feeder: %.2f x its CPU (goal <= 2 x)\n",
                    cpu[0] / cpu[1]);
    return 0;
}
