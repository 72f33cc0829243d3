#include "tty_agent.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelp6::cli {
namespace {

void sayNoAgent(const char* why) {
    std::fprintf(stderr,
                 "kelp6ctl: no authentication agent could be started (%s), so polkit may refuse "
                 "without asking for a password\n",
                 why);
}

} // namespace

bool wantsTtyAgent() {
    return ::isatty(STDIN_FILENO) == 1 && ::geteuid() != 0;
}

namespace {

// Waits up to `bound` for the agent's end of `fd` to close: it closes when the agent has
// registered, and also when it ends (polkit would not have it, say). `notRun`: a byte came first,
// the child's word that pkttyagent could not be run.
bool notifyClosed(int fd, std::chrono::milliseconds bound, bool& notRun) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char byte;
        const ssize_t n = ::read(fd, &byte, 1);
        notRun = notRun || n > 0;
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
}

} // namespace

TtyAgent::TtyAgent(std::chrono::milliseconds bound) {
    int notify[2];
    if (::pipe2(notify, O_CLOEXEC) != 0) {
        sayNoAgent("no pipe for it");
        return;
    }
    // Everything the child needs is made before the fork.
    const std::string fd = std::to_string(notify[1]);
    const char* const argv[] = {"pkttyagent", "--notify-fd", fd.c_str(), "--fallback", nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only the write end crosses the exec; pkttyagent closes it once registered. When it
        // cannot be run, a byte on it says so (pkttyagent itself writes none).
        ::fcntl(notify[1], F_SETFD, 0);
        ::execvp(argv[0], const_cast<char* const*>(argv));
        const char notRun = 1;
        [[maybe_unused]] const ssize_t n = ::write(notify[1], &notRun, 1);
        ::_exit(127);
    }
    ::close(notify[1]);
    if (pid < 0) {
        ::close(notify[0]);
        sayNoAgent("it could not be started");
        return;
    }
    pid_ = pid;
    // Readable once the agent has ended. (glibc's pidfd_open() lacks C linkage in some versions.)
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    bool notRun = false;
    const bool closed = notifyClosed(notify[0], bound, notRun);
    ::close(notify[0]);
    // An agent that ends closes its end on the way out, a moment before it can be reaped: it is
    // given that moment. One that registered runs on.
    if (closed && !notRun && exited >= 0) {
        pollfd p{exited, POLLIN, 0};
        while (::poll(&p, 1, 100) < 0 && errno == EINTR) {
        }
    }
    if (exited >= 0) ::close(exited);
    if (closed && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1; // ended, and reaped
    if (closed && !notRun && pid_ > 0) return;                          // registered
    end();
    if (closed) {
        sayNoAgent(notRun ? "pkttyagent could not be run" : "pkttyagent ended without registering");
        return;
    }
    char why[64];
    std::snprintf(why, sizeof why, "pkttyagent did not register within %g s",
                  static_cast<double>(bound.count()) / 1000);
    sayNoAgent(why);
}

TtyAgent::~TtyAgent() {
    end();
}

void TtyAgent::end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT); // a stopped agent would not act on SIGTERM
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

} // namespace kelp6::cli
