// kelp6ctl as a user runs it: each verb against the simulated device, its errors and exit
// statuses, and the feeder service with its systemd messages, metrics file and exit stop.
#include "core/serial_port.h"
#include "sim.h"
#include "support/capture.h"
#include "support/eventually.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kelp6;
using namespace std::chrono_literals;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A temporary folder, removed with what it holds.
struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/kelp6ctl-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

// kelp6ctl started in the background, its output in files.
struct Process {
    Process(const std::vector<std::string>& args, const std::string& dir,
            const std::vector<std::string>& env = {}) {
        out = dir + "/out." + std::to_string(counter);
        err = dir + "/err." + std::to_string(counter++);
        pid = ::fork();
        if (pid == 0) {
            for (const std::string& e : env)
                ::putenv(const_cast<char*>(e.c_str()));
            std::freopen(out.c_str(), "w", stdout);
            std::freopen(err.c_str(), "w", stderr);
            std::vector<char*> argv{const_cast<char*>(KELP6CTL_PROGRAM)};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(KELP6CTL_PROGRAM, argv.data());
            ::_exit(127);
        }
    }
    // The exit status; -1 when it had not ended within `timeout` (it is then killed).
    int wait(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(5ms);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string stdoutText() const { return slurp(out); }
    std::string stderrText() const { return slurp(err); }

    pid_t pid = -1;
    std::string out, err;
    static inline int counter = 0;
};

struct Result {
    int status;
    std::string out, err;
};

Result run(const std::vector<std::string>& args) {
    TempDir dir;
    Process p(args, dir.path);
    const int status = p.wait();
    return {status, p.stdoutText(), p.stderrText()};
}

} // namespace

TEST(Kelp6ctl, OneShotVerbsPrintTheAnswerAsTheWindowShowsIt) {
    sim::SimDevice dev;
    dev.setLog({{1'600'000'000, 0}, {1'600'086'400, 1}});
    struct Case {
        const char* verb;
        const char* firstLineEnd;
        std::size_t lines;
    } cases[] = {
        {"temperature", ":  23.4 C", 1},   {"log", ": Reset", 2}, {"reset-test", ": Reset test", 1},
        {"power-test", ": Power test", 1}, {"stop", ": Stop", 1}, {"reinit", ": Reinit", 1},
    };
    for (const Case& c : cases) {
        const Result r = run({c.verb, "--port", dev.path()});
        EXPECT_EQ(r.status, 0) << c.verb << ": " << r.err;
        ASSERT_FALSE(r.out.empty()) << c.verb;
        EXPECT_EQ(r.out.back(), '\n');
        std::size_t lines = 0;
        for (char ch : r.out)
            lines += ch == '\n';
        EXPECT_EQ(lines, c.lines) << c.verb << ": trailing empty lines are dropped\n" << r.out;
        const std::string first = r.out.substr(0, r.out.find('\n'));
        EXPECT_TRUE(first.size() >= std::strlen(c.firstLineEnd) &&
                    first.compare(first.size() - std::strlen(c.firstLineEnd), std::string::npos,
                                  c.firstLineEnd) == 0)
            << c.verb << ": " << first;
        EXPECT_EQ(r.err, "") << c.verb;
    }

    Result t = run({"temperature", "--port", dev.path(), "--json"});
    EXPECT_EQ(t.status, 0);
    EXPECT_NE(t.out.find("{\"report\":\"T\",\"time\":\""), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("\"temperature_celsius\":23.4}\n"), std::string::npos) << t.out;
    Result l = run({"log", "--port", dev.path(), "--json"});
    EXPECT_NE(l.out.find("\"records\":[{\"unix_time\":1600000000,\"kind\":\"Reset\"},"
                         "{\"unix_time\":1600086400,\"kind\":\"Power\"}]}"),
              std::string::npos)
        << l.out;
}

TEST(Kelp6ctl, ErrorsHaveClearTextsAndDistinctStatuses) {
    sim::SimDevice dev;
    { // Held by another program (a monitor holds it here).
        ConnectResult held = connect(dev.path());
        ASSERT_TRUE(held.port);
        const Result r = run({"temperature", "--port", dev.path()});
        EXPECT_EQ(r.status, 4);
        EXPECT_NE(r.err.find("held by another program"), std::string::npos) << r.err;
    }
    { // No answer within 2 s.
        dev.setAnswering(false);
        const auto t0 = std::chrono::steady_clock::now();
        const Result r = run({"stop", "--port", dev.path()});
        EXPECT_EQ(r.status, 5);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
        EXPECT_NE(r.err.find("no answer"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        dev.setAnswering(true);
    }
    const Result missing = run({"log", "--port", "/dev/kelp6-not-here"});
    EXPECT_EQ(missing.status, 3) << missing.err;
    if (run({"list"}).out.empty()) { // no KELP-6 on this machine
        const Result none = run({"temperature"});
        EXPECT_EQ(none.status, 3);
        EXPECT_EQ(none.err, "kelp6ctl: no KELP-6 found\n");
    }
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"temperature", "--bogus"},
                                                {"frobnicate"},
                                                {},
                                                {"run", "--poll-temperature", "-3"}}) {
        const Result r = run(bad);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("kelp6ctl --help"), std::string::npos) << r.err;
    }
    EXPECT_EQ(run({"frobnicate"}).err.find("kelp6ctl: unknown verb 'frobnicate'\n"), 0u);
    const Result help = run({"run", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--metrics-file"), std::string::npos);
    EXPECT_EQ(help.out.find("--keep-alive-ms"), std::string::npos) << "test options stay hidden";
}

TEST(Kelp6ctl, ListShowsEverySerialPortWithAll) {
    const Result all = run({"list", "--all"});
    EXPECT_EQ(all.status, 0) << all.err;
    const Result kelp6 = run({"list"});
    EXPECT_EQ(kelp6.status, 0);
    EXPECT_LE(kelp6.out.size(), all.out.size());
}

// The feeder: systemd's notify messages on a datagram socket of the test, the metrics file
// across a lost link and a reconnect, and the exit stop on SIGTERM.
TEST(Kelp6ctl, RunFeedsNotifiesKeepsMetricsAndStopsCleanly) {
    TempDir dir;
    const std::string linkPath = dir.path + "/ttyKELP";
    const std::string metricsPath = dir.path + "/kelp6.prom";
    const std::string notifyPath = dir.path + "/notify";
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", notifyPath.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::vector<std::string> notes;
    auto readNotes = [&] {
        char buf[512];
        ssize_t n;
        while ((n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            notes.emplace_back(buf, static_cast<std::size_t>(n));
    };
    auto noted = [&](const std::string& prefix) {
        readNotes();
        for (const std::string& n : notes)
            if (n.rfind(prefix, 0) == 0 || n.find("\n" + prefix) != std::string::npos) return true;
        return false;
    };
    auto metric = [&](const std::string& name) {
        const std::string text = slurp(metricsPath);
        const std::string key = name + "{port=\"" + linkPath + "\",serial=\"\"} ";
        const auto at = text.find(key);
        return at == std::string::npos
                   ? std::string("absent")
                   : text.substr(at + key.size(), text.find('\n', at) - at - key.size());
    };

    sim::SimDevice dev(linkPath);
    Process p({"run", "--port", linkPath, "--metrics-file", metricsPath, "--poll-temperature", "1",
               "--keep-alive-ms", "100", "--time-sync-ms", "200", "--reconnect-poll-ms", "100"},
              dir.path, {"NOTIFY_SOCKET=" + notifyPath});
    ASSERT_TRUE(eventually([&] { return noted("READY=1"); }));
    ASSERT_TRUE(eventually([&] { return noted("WATCHDOG=1"); })) << "keep-alives are answered";
    ASSERT_TRUE(eventually([&] { return noted("STATUS=Connected to " + linkPath); }));
    ASSERT_TRUE(eventually([&] { return metric("kelp6_temperature_celsius") == "23.4"; }))
        << slurp(metricsPath);
    EXPECT_EQ(metric("kelp6_link_up"), "1");
    EXPECT_NE(metric("kelp6_keepalive_answers_total"), "0");
    EXPECT_NE(metric("kelp6_last_answer_timestamp_seconds"), "absent");
    if (std::system("command -v promtool >/dev/null") == 0) {
        EXPECT_EQ(std::system(("promtool check metrics < '" + metricsPath + "'").c_str()), 0)
            << slurp(metricsPath);
    } else {
        std::fprintf(stderr, "promtool not found: the metrics format is not checked\n");
    }

    // No answers, no watchdog pings: systemd would restart a feeder whose device went quiet.
    dev.setAnswering(false);
    std::this_thread::sleep_for(150ms);
    readNotes();
    notes.clear();
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(noted("WATCHDOG=1"));
    dev.setAnswering(true);
    ASSERT_TRUE(eventually([&] { return noted("WATCHDOG=1"); }));

    dev.hangUp();
    ASSERT_TRUE(eventually([&] { return metric("kelp6_link_up") == "0"; }));
    EXPECT_EQ(metric("kelp6_link_losses_total"), "1");
    EXPECT_EQ(metric("kelp6_reconnects_total"), "0");
    ASSERT_TRUE(dev.replug());
    ASSERT_TRUE(eventually([&] { return metric("kelp6_link_up") == "1"; }));
    EXPECT_EQ(metric("kelp6_reconnects_total"), "1");
    ASSERT_TRUE(dev.waitForReceived(1, 3s)) << "the device is fed again";

    ::kill(p.pid, SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    const std::string log = p.stderrText();
    for (const char* line : {"Reconnected to ", "Preparing for close", "reader quit",
                             "tickerPerioder quit", "tickerTimesyncer quit", "Closing"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_LT(log.find("Preparing for close"), log.find("Closing"));
    EXPECT_NE(p.stdoutText().find(":  23.4 C\n"), std::string::npos) << "reports, one a line";
    EXPECT_EQ(metric("kelp6_link_up"), "0") << "left down at the end";
    ::close(sock);
}

TEST(Kelp6ctl, RunIsSilentTowardsSystemdWithoutANotifySocket) {
    TempDir dir;
    sim::SimDevice dev;
    Process p({"run", "--port", dev.path(), "--keep-alive-ms", "50"}, dir.path);
    ASSERT_TRUE(dev.waitForReceived(2, 3s));
    ::kill(p.pid, SIGINT);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.stderrText().find("notify"), std::string::npos);
}
