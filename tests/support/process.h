#pragma once
// A program of ours started in the background as a user would start it, its output in files.
// A process still running when the test ends is killed, so a failed test leaves none behind.
#include "support/temp_dir.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelp6::test {

class Process {
  public:
    // Runs `program` with `args` and the extra environment `env` ("NAME=value"); its standard
    // output and error go to files in `dir`, its standard input comes from `input` when given
    // (a terminal's path, /dev/null), else it is the test's.
    Process(const std::string& program, const std::vector<std::string>& args,
            const std::string& dir, const std::vector<std::string>& env = {},
            const std::string& input = {}) {
        static int counter = 0;
        out = dir + "/out." + std::to_string(counter);
        err = dir + "/err." + std::to_string(counter++);
        pid = ::fork();
        if (pid == 0) {
            for (const std::string& e : env)
                ::putenv(const_cast<char*>(e.c_str()));
            if (!input.empty()) std::freopen(input.c_str(), "r", stdin);
            std::freopen(out.c_str(), "w", stdout);
            std::freopen(err.c_str(), "w", stderr);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~Process() {
        if (!ended_) wait(std::chrono::milliseconds(0));
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The exit status (128 + the signal when a signal ended it); -1 when it had not ended
    // within `timeout`, and it is then killed.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ended_ = true;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void signal(int sig) const { ::kill(pid, sig); }
    std::string stdoutText() const { return slurp(out); }
    std::string stderrText() const { return slurp(err); }

    pid_t pid = -1;
    std::string out, err;

  private:
    bool ended_ = false;
};

struct Result {
    int status;
    std::string out, err;
};

// Runs `program` to its end (10 s at most).
inline Result runToEnd(const std::string& program, const std::vector<std::string>& args) {
    TempDir dir;
    Process p(program, args, dir.path);
    const int status = p.wait();
    return {status, p.stdoutText(), p.stderrText()};
}

} // namespace kelp6::test
