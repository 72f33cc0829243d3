// Programs run for checks: the exit status decides (never an unset one), a crash or a hang is a
// failure, the whole process group goes at the time-out, the output is cut to one line, and the
// child starts with a clean signal mask and without the service's systemd variables.
#include "health/check.h"
#include "health/runner.h"
#include "health_support.h"
#include "support/eventually.h"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>

using namespace kelp6;
using namespace kelp6::health;
using namespace kelp6::test;
using namespace std::chrono_literals;

namespace {

Reading runExec(std::vector<std::string> command, Millis timeout = 5s) {
    CheckConfig c;
    c.name = "x";
    c.type = CheckType::exec;
    c.command = std::move(command);
    c.timeout = timeout;
    return makeCheck(c, {})->measure({});
}

// Gone, or a zombie nobody has reaped yet.
bool processGone(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z");
}

} // namespace

TEST(HealthExec, TheExitStatusDecides) {
    struct Case {
        std::vector<std::string> command;
        Verdict verdict;
        std::optional<double> value;
        std::string text;
    } cases[] = {
        {{"/bin/sh", "-c", "echo all good"}, Verdict::healthy, 0, "exit 0: all good"},
        {{"/bin/sh", "-c", "echo degraded >&2; exit 1"}, Verdict::warning, 1, "exit 1: degraded"},
        {{"/bin/sh", "-c", "exit 2"}, Verdict::failed, 2, "exit 2"},
        {{"/bin/sh", "-c", "exit 255"}, Verdict::failed, 255, "exit 255"},
        {{"/bin/sh", "-c", "echo dying; kill -SEGV $$"},
         Verdict::failed,
         std::nullopt,
         "killed by SIGSEGV: dying"},
        {{"/bin/sh", "-c", "kill -KILL $$"}, Verdict::failed, std::nullopt, "killed by SIGKILL"},
        {{"/nonexistent/check"},
         Verdict::failed,
         std::nullopt,
         "cannot run /nonexistent/check: No such file or directory"},
        {{"true"}, Verdict::healthy, 0, "exit 0"}, // found on PATH
    };
    for (const Case& c : cases) {
        const Reading r = runExec(c.command);
        EXPECT_EQ(r.verdict, c.verdict) << c.command.back();
        EXPECT_EQ(r.value, c.value) << c.command.back();
        EXPECT_EQ(r.text, c.text) << c.command.back();
    }
}

TEST(HealthExec, AHangIsKilledWithItsProcessGroupAtTheTimeOut) {
    TempDir dir;
    const std::string pidFile = dir.file("grandchild");
    const auto t0 = std::chrono::steady_clock::now();
    const Reading r = runExec(
        {"/bin/sh", "-c", "sleep 60 & echo $! > " + pidFile + "; echo started; wait"}, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s); // not the 60 s of the hang
    EXPECT_EQ(r.verdict, Verdict::failed);
    EXPECT_EQ(r.text, "no answer within 300ms; killed: started");
    const pid_t grandchild = std::stoi(slurp(pidFile));
    EXPECT_TRUE(eventually([&] { return processGone(grandchild); }, 5s));

    // A program that ends but leaves a helper behind in its group: the helper goes too.
    const RunResult left =
        runProgram({"/bin/sh", "-c", "sleep 60 & echo $! > " + pidFile + "; echo left"}, 5s);
    EXPECT_EQ(left.status, RunResult::Status::exited);
    EXPECT_EQ(left.output, "left");
    const pid_t helper = std::stoi(slurp(pidFile));
    EXPECT_TRUE(eventually([&] { return processGone(helper); }, 5s));
}

TEST(HealthExec, AStopEndsTheProgram) {
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    const RunResult r = runProgram({"sleep", "60"}, 60s, stop.get_token());
    EXPECT_EQ(r.status, RunResult::Status::stopped);
}

TEST(HealthExec, OutputIsCutToOneLine) {
    struct Case {
        std::string script;
        std::string line;
    } cases[] = {
        {"printf '\\n  \\nfirst line\\r\\nsecond\\n'", "first line"},
        {"printf 'tab\\there'", "tab here"},
        {"head -c 300 /dev/zero | tr '\\0' x", std::string(200, 'x') + "…"},
        {"printf x; printf 'caf\\303\\251%.0s' $(seq 50)",
         ""}, // filled below: cut at a character boundary
        {"head -c 1000000 /dev/zero | tr '\\0' y; echo", std::string(200, 'y') + "…"},
    };
    for (Case& c : cases) {
        const RunResult r = runProgram({"/bin/sh", "-c", c.script}, 5s);
        ASSERT_EQ(r.status, RunResult::Status::exited) << c.script;
        if (c.line.empty()) {
            EXPECT_EQ(r.output.size(), 199u + std::string("…").size()) << r.output;
            continue;
        }
        EXPECT_EQ(r.output, c.line) << c.script;
    }
}

TEST(HealthExec, TheChildStartsWithACleanSignalMaskAndWithoutTheServicesVariables) {
    // The service blocks its stop signals in every thread; a check must still die of SIGTERM.
    sigset_t stopSignals, before;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, &before);
    const RunResult term =
        runProgram({"/bin/sh", "-c", "kill -TERM $$; sleep 10; echo survived"}, 20s);
    ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
    ::setenv("WATCHDOG_USEC", "30000000", 1);
    const RunResult env = runProgram(
        {"/bin/sh", "-c", "echo ${NOTIFY_SOCKET:-none} ${WATCHDOG_USEC:-none} ${HOME:+home}"}, 5s);
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    EXPECT_EQ(term.status, RunResult::Status::signalled) << term.output;
    EXPECT_EQ(term.code, SIGTERM);
    EXPECT_EQ(env.output, std::string("none none") + (std::getenv("HOME") ? " home" : ""));
}
