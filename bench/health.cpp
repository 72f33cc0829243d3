// Cost of the health checks: CPU time of one round of the example checks (disk, memory, load,
// file, pidfile), measured directly and through the monitor's threads, its share of a core at
// the default 10 s interval, one exec check's cost (the fork and exec included), and the
// resident memory a running monitor adds.
//
//   kelp6-bench-health [rounds]
#include "health/monitor.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace kelp6::health;
using namespace std::chrono_literals;

namespace {

// User plus system time. RUSAGE_SELF covers all threads of the process, ended ones too;
// RUSAGE_CHILDREN covers only children that have ended and been waited for.
double cpuSeconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Counts the calling thread alone, so it suits only work done on that thread, as in direct.
double threadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long rssKiB() {
    std::ifstream status("/proc/self/status");
    // The line reads like "VmRSS:   5120 kB"; stol skips the blanks and stops at the unit, giving
    // 5120. Without such a line the result is 0.
    for (std::string l; std::getline(status, l);)
        if (l.rfind("VmRSS:", 0) == 0) return std::stol(l.substr(6));
    return 0;
}

std::vector<CheckConfig> exampleChecks(const std::string& dir, Millis interval) {
    auto check = [&](const char* name, CheckType type) {
        CheckConfig c;
        c.name = name;
        c.type = type;
        c.interval = interval;
        // More than the roughly 600 rounds that throughMonitor fits into 3 s at 5 ms.
        c.failAfter = 1000;
        return c;
    };
    CheckConfig disk = check("root-disk", CheckType::disk),
                mem = check("memory", CheckType::memory), load = check("load", CheckType::load),
                file = check("heartbeat", CheckType::file), pid = check("pid", CheckType::pidfile);
    disk.path = "/";
    disk.limit = 1;
    mem.minAvailable = 1;
    load.limit = 1000;
    file.path = dir + "/heartbeat";
    file.maxAge = 1h;
    pid.path = dir + "/pid";
    return {disk, mem, load, file, pid};
}

// 1. The checks alone, on this thread.
void direct(const std::string& dir, int rounds) {
    std::vector<std::unique_ptr<Check>> checks;
    for (const CheckConfig& c : exampleChecks(dir, 10s))
        checks.push_back(makeCheck(c, {}));
    // Taken after the checks are built, so only measuring is timed.
    const double t0 = threadCpuSeconds();
    for (int i = 0; i < rounds; ++i)
        for (auto& c : checks)
            c->measure({});
    std::printf("one round of disk, memory, load, file, pidfile, measured directly: %.1f us CPU\n",
                (threadCpuSeconds() - t0) / rounds * 1e6);
}

// 2. The same through the monitor: its thread, one thread per check, the hand-overs.
void throughMonitor(const std::string& dir, long rssBefore) {
    // A short interval gathers many rounds in 3 s; the cost per round is then scaled to the
    // default 10 s.
    const Millis fast = 5ms;
    Config config;
    config.inhibitFile = dir + "/inhibit";
    config.checks = exampleChecks(dir, fast);
    MonitorOptions opt;
    const double procBefore = cpuSeconds(RUSAGE_SELF);
    const auto wallBefore = std::chrono::steady_clock::now();
    long rssMonitor = 0;
    {
        HealthMonitor monitor(config, opt);
        std::this_thread::sleep_for(3s);
        // Read while the monitor is alive, as its threads end with the scope. The CPU time is read
        // after it, so starting and stopping are included.
        rssMonitor = rssKiB();
    }
    const double spent = cpuSeconds(RUSAGE_SELF) - procBefore;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    // The nominal count from the elapsed time, about 600, not a count of measurements taken.
    const double rounds = elapsed / std::chrono::duration<double>(fast).count();
    const double perRound = spent / rounds;
    std::printf("one round through the monitor (%.0f rounds at %lld ms): %.1f us CPU\n", rounds,
                static_cast<long long>(fast.count()), perRound * 1e6);
    // A round of 50 us every 10 s is 0.0005 %; the goal allows 1 ms per round.
    std::printf("at the default 10 s interval: %.5f %% of one core (goal < 0.01 %%)\n",
                perRound / 10.0 * 100);
    std::printf("resident memory: %ld KiB before, %ld KiB with the monitor and its 5 threads "
                "running (+%ld KiB)\n",
                rssBefore, rssMonitor, rssMonitor - rssBefore);
}

// 3. An exec check: the program's start and end weigh most.
void execCheck(int rounds) {
    CheckConfig exec;
    exec.name = "true";
    exec.type = CheckType::exec;
    exec.command = {"/bin/true"};
    auto check = makeCheck(exec, {});
    // The child figure depends on measure having reaped its program by the time it returns. The
    // fork call counts in the feeder's share, the child's work before its exec in the program's.
    const double selfBefore = cpuSeconds(RUSAGE_SELF), childBefore = cpuSeconds(RUSAGE_CHILDREN);
    for (int i = 0; i < rounds; ++i)
        check->measure({});
    const double self = (cpuSeconds(RUSAGE_SELF) - selfBefore) / rounds;
    const double child = (cpuSeconds(RUSAGE_CHILDREN) - childBefore) / rounds;
    std::printf("one exec check of /bin/true: %.0f us CPU in the feeder + %.0f us in the program; "
                "at 10 s: %.5f %% of one core\n",
                self * 1e6, child * 1e6, (self + child) / 10.0 * 100);
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/kelp6-bench-health-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    std::ofstream(dir + "/heartbeat") << "";
    // The bench's own pid, so the pidfile names a process that is running. Both temporary streams
    // close at the end of their statements, so the files are complete before a check reads them.
    std::ofstream(dir + "/pid") << ::getpid() << "\n";
    // Taken before direct, so memory which that pass leaves resident also shows in the monitor's
    // difference.
    const long rssBefore = rssKiB();
    direct(dir, rounds);
    throughMonitor(dir, rssBefore);
    // Starting a program costs far more than a file read, so a tenth of the rounds will do, but at
    // least 20: 2000 gives 200, 100 gives 20.
    execCheck(std::max(rounds / 10, 20));
    std::filesystem::remove_all(dir);
    return 0;
}
