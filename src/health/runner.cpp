/*
 * Starts a program in its own process group and watches it from one poll loop until it ends, runs
 * out of time or is told to stop. runProgram sets up a pipe for the output, a pidfd for the end
 * and an eventfd for the stop request, and await sleeps on all three. Each way out of await goes
 * through killAndReap, so neither a zombie nor a member of the group is left behind. The output is
 * then reduced to one printable line by firstLine.
 */
#include "health/runner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelp6::health {
namespace {

using Clock = std::chrono::steady_clock;

// The service's own systemd variables stay with the service.
std::vector<char*> childEnvironment() {
    // The entries point into environ itself and are not copies, so the list is good only while the
    // environment stays unchanged.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view v = *e;
        if (v.starts_with("NOTIFY_SOCKET=") || v.starts_with("WATCHDOG_")) continue;
        env.push_back(*e);
    }
    env.push_back(nullptr);
    return env;
}

// Starts `argv` with stdout and stderr on `out`; its pid, or -1 with `error` set.
pid_t spawn(const std::vector<std::string>& argv, int out, std::string& error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
    // File actions run in the order they were added. This one has to follow the dup2 calls, since
    // it closes descriptor 3 and up, the pipe's own descriptor among them.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group whose id is the child's pid, which is what lets killAndReap signal
    // -pid.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env = childEnvironment();
    pid_t pid = -1;
    // posix_spawnp returns the error number itself and does not report through errno, hence
    // strerror(rc) below.
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = "cannot run " + argv[0] + ": " + std::strerror(rc);
        return -1;
    }
    return pid;
}

// Reads what is there; false at the end of the output.
bool drain(int fd, std::string& kept) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN means the pipe is empty but still open; another error is treated like the end of
        // the output.
        if (n < 0) return errno == EAGAIN;
        if (n == 0) return false;
        // Output past the limit is still read but dropped, so a talkative program does not block
        // on a full pipe. The size is tested before the append, so kept can reach 4095 + 4096 =
        // 8191 bytes.
        if (kept.size() < 4096) kept.append(buf, static_cast<std::size_t>(n));
    }
}

// Ends the group, then reaps the program; the status as waitpid gives it.
int killAndReap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    // The group is signalled before the reap because an unreaped pid cannot be reused: -pid still
    // names this group.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

struct Fds {
    int out = -1, pidfd = -1, wake = -1;
    ~Fds() {
        for (int fd : {out, pidfd, wake})
            if (fd >= 0) ::close(fd);
    }
};

} // namespace

namespace {

// Waits for the program's end, its deadline or a stop, keeping what it prints.
void await(pid_t pid, const Fds& fds, Clock::time_point deadline, const std::stop_token& stop,
           RunResult& r, std::string& kept) {
    bool outputOpen = true;
    for (;;) {
        if (stop.stop_requested()) {
            killAndReap(pid);
            r.status = RunResult::Status::stopped;
            return;
        }
        // Rounded up, so 0.4 ms left gives 1 and not 0, which would end the run before its
        // deadline.
        const auto left = std::chrono::ceil<Millis>(deadline - Clock::now()).count();
        siginfo_t info{};
        // WNOWAIT leaves the ended program unreaped for killAndReap. With WNOHANG the call also
        // succeeds when nothing has ended, so the zeroed si_pid tells the two apart.
        const bool ended =
            ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid;
        if (ended || left <= 0) {
            // Fetches what was printed since the last poll. It does not wait for the end of the
            // output, which a process left in the background could hold open.
            if (outputOpen) drain(fds.out, kept);
            const int status = killAndReap(pid);
            // A program seen to have ended counts as ended even if the deadline has passed as
            // well.
            if (!ended) {
                r.status = RunResult::Status::timedOut;
            } else if (WIFEXITED(status)) {
                r.status = RunResult::Status::exited;
                r.code = WEXITSTATUS(status);
            } else {
                r.status = RunResult::Status::signalled;
                r.code = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
            }
            return;
        }
        // Without a pidfd (an old kernel), the end is looked for every 10 ms.
        pollfd p[3] = {
            {fds.wake, POLLIN, 0}, {fds.pidfd, POLLIN, 0}, {outputOpen ? fds.out : -1, POLLIN, 0}};
        // The cap of 1 << 30 ms keeps the value within an int. Without a pidfd, 5000 ms left gives
        // a wait of 10, and 4 ms left gives 4.
        const int wait = static_cast<int>(std::min<long long>(left, fds.pidfd >= 0 ? 1 << 30 : 10));
        // Once the output is closed its slot holds -1, which poll ignores; otherwise the hang-up
        // would wake the loop without pause.
        if (::poll(p, 3, wait) > 0 && p[2].revents) outputOpen = drain(fds.out, kept);
    }
}

} // namespace

RunResult runProgram(const std::vector<std::string>& argv, Millis timeout, std::stop_token stop) {
    RunResult r;
    if (argv.empty() || argv[0].empty()) {
        r.error = "no program";
        return r;
    }
    Fds fds;
    int pipeFds[2];
    // O_CLOEXEC keeps both ends out of programs started by other threads. O_NONBLOCK is set later
    // and on the read end alone, so the child's writes block as usual.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        r.error = std::string("pipe: ") + std::strerror(errno);
        return r;
    }
    fds.out = pipeFds[0];
    const pid_t pid = spawn(argv, pipeFds[1], r.error);
    ::close(pipeFds[1]);
    // The parent's write end has to be closed by now, or the read end would never report the end
    // of the output.
    if (pid < 0) return r;
    ::fcntl(fds.out, F_SETFL, O_NONBLOCK);
    // glibc 2.36 declares pidfd_open without C linkage for C++.
    fds.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    fds.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Declared after fds and so destroyed before it: the callback is gone before the eventfd is
    // closed. If stop was requested already, it runs right here and await kills the program on its
    // first pass.
    std::stop_callback onStop(stop, [&] {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fds.wake, &one, sizeof one);
    });
    std::string kept;
    await(pid, fds, Clock::now() + timeout, stop, r, kept);
    r.output = firstLine(kept);
    return r;
}

std::string firstLine(const std::string& text, std::size_t max) {
    std::size_t start = 0;
    std::string line;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        line = text.substr(start, end - start);
        if (line.find_first_not_of(" \t\r") != std::string::npos) break;
        // Blank lines are cleared as they are skipped, so text with nothing but blank lines gives
        // an empty result.
        line.clear();
        start = end + 1;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    if (line.size() > max) {
        // Steps back over UTF-8 continuation bytes. With max 200 and a two-byte character at bytes
        // 199 and 200, cut becomes 199 and the character is dropped whole. The ellipsis comes on
        // top of max.
        std::size_t cut = max;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut;
        line = line.substr(0, cut) + "…";
    }
    return line;
}

} // namespace kelp6::health
