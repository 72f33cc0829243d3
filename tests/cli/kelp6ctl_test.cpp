// kelp6ctl as a user runs it: each verb against the simulated device, its errors and exit
// statuses, and the feeder service with its systemd messages, metrics file and exit stop.
#include "core/serial_port.h"
#include "sim.h"
#include "support/capture.h"
#include "support/eventually.h"
#include "support/fakes.h"
#include "support/made_up_ports.h"
#include "support/notify_socket.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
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

using test::slurp;

using test::TempDir;

// kelp6ctl started in the background.
struct Process : test::Process {
    Process(const std::vector<std::string>& args, const std::string& dir,
            const std::vector<std::string>& env = {})
        : test::Process(KELP6CTL_PROGRAM, args, dir, env) {}
};

using test::Result;

Result run(const std::vector<std::string>& args) {
    return test::runToEnd(KELP6CTL_PROGRAM, args);
}

// A made-up machine's serial ports: a KELP-6 and another USB adapter, each with its serial
// number, and a built-in port; without `withKelp6`, only the other two.
test::MadeUpPorts madeUpPorts(bool withKelp6 = true) {
    std::vector<test::MadeUpPort> ports;
    if (withKelp6) ports.push_back({"ttyACM7", "0483", "a26a", "KELP6-0001"});
    ports.push_back({"ttyUSB7", "0403", "6001", "FT9X"});
    ports.push_back({"ttyS7", "", "", ""});
    return test::MadeUpPorts(std::move(ports));
}

// kelp6ctl on the made-up ports.
Result runWithFakePorts(const std::vector<std::string>& args, bool withKelp6 = true) {
    return madeUpPorts(withKelp6).run(KELP6CTL_PROGRAM, args);
}

// The lines of `text`, sorted: the enumeration's order is the file system's.
std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace

// Tests on the made-up ports. Where no mount namespace can be had they cannot run: a failure
// under CI, else skipped with the reason.
struct Kelp6ctlFakePorts : testing::Test {
    void SetUp() override {
        const std::string why = madeUpPorts().unavailable();
        if (why.empty()) return;
        ASSERT_EQ(std::getenv("CI"), nullptr) << why;
        GTEST_SKIP() << why;
    }
};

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

TEST_F(Kelp6ctlFakePorts, AMachineWithoutAKelp6SaysSo) {
    const Result none = runWithFakePorts({"temperature"}, false);
    EXPECT_EQ(none.status, 3) << none.err;
    EXPECT_EQ(none.err, "kelp6ctl: no KELP-6 found\n");
    const Result listed = runWithFakePorts({"list"}, false);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "");
    // Its other ports are there all the same: none of them is a KELP-6.
    const Result all = runWithFakePorts({"list", "--all"}, false);
    EXPECT_EQ(sortedLines(all.out), (std::vector<std::string>{
                                        "/dev/ttyS7\tother\t0000:0000\t",
                                        "/dev/ttyUSB7\tusb\t0403:6001\tFT9X",
                                    }));
}

TEST_F(Kelp6ctlFakePorts, ListShowsEverySerialPortWithAll) {
    const Result kelp6 = runWithFakePorts({"list"});
    EXPECT_EQ(kelp6.status, 0) << kelp6.err;
    EXPECT_EQ(kelp6.out, "/dev/ttyACM7\tKELP6-0001\n");
    const Result all = runWithFakePorts({"list", "--all"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(sortedLines(all.out), (std::vector<std::string>{
                                        "/dev/ttyACM7\tusb\t0483:A26A\tKELP6-0001",
                                        "/dev/ttyS7\tother\t0000:0000\t",
                                        "/dev/ttyUSB7\tusb\t0403:6001\tFT9X",
                                    }));
    EXPECT_EQ(all.err, "");
}

// The feeder: systemd's notify messages on a datagram socket of the test, the metrics file
// across a lost link and a reconnect, and the exit stop on SIGTERM.
TEST(Kelp6ctl, RunFeedsNotifiesKeepsMetricsAndStopsCleanly) {
    TempDir dir;
    const std::string linkPath = dir.path + "/ttyKELP";
    const std::string metricsPath = dir.path + "/kelp6.prom";
    test::NotifySocket systemd(dir.path + "/notify");
    ASSERT_TRUE(systemd.ok());
    auto noted = [&](const std::string& prefix) { return systemd.noted(prefix); };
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
              dir.path, {systemd.env()});
    ASSERT_TRUE(eventually([&] { return noted("READY=1"); }));
    ASSERT_TRUE(eventually([&] { return noted("STATUS=Connected to " + linkPath); }));
    ASSERT_TRUE(eventually([&] { return metric("kelp6_temperature_celsius") == "23.4"; }))
        << slurp(metricsPath);
    // Counted each one, though only a session's first answer makes the file be written at once.
    ASSERT_TRUE(eventually([&] {
        return std::atoi(metric("kelp6_keepalive_answers_total").c_str()) >= 3;
    })) << slurp(metricsPath);
    EXPECT_EQ(metric("kelp6_link_up"), "1");
    EXPECT_NE(metric("kelp6_keepalive_answers_total"), "0");
    EXPECT_NE(metric("kelp6_last_answer_timestamp_seconds"), "absent");
    EXPECT_EQ(std::system(("promtool check metrics < '" + metricsPath + "'").c_str()), 0)
        << slurp(metricsPath);

    dev.hangUp();
    ASSERT_TRUE(eventually([&] { return metric("kelp6_link_up") == "0"; }));
    EXPECT_EQ(metric("kelp6_link_losses_total"), "1");
    EXPECT_EQ(metric("kelp6_reconnects_total"), "0");
    EXPECT_EQ(metric("kelp6_temperature_celsius"), "absent") << "no reading of a device gone";
    ASSERT_TRUE(dev.replug());
    ASSERT_TRUE(eventually([&] { return metric("kelp6_link_up") == "1"; }));
    EXPECT_EQ(metric("kelp6_reconnects_total"), "1");
    ASSERT_TRUE(dev.waitForReceived(1, 3s)) << "the device is fed again";

    // Root may lock memory past any limit, as the unit lets the feeder's user: its code is locked.
    if (::geteuid() == 0) {
        const std::string status = slurp("/proc/" + std::to_string(p.pid) + "/status");
        const auto at = status.find("VmLck:");
        ASSERT_NE(at, std::string::npos) << status;
        EXPECT_GT(std::atol(status.c_str() + at + 6), 0) << status;
    }

    ::kill(p.pid, SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    const std::string log = p.stderrText();
    for (const char* line : {"Reconnected to ", "Preparing for close", "reader quit",
                             "tickerPerioder quit", "tickerTimesyncer quit", "Closing"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_LT(log.find("Preparing for close"), log.find("Closing"));
    EXPECT_NE(p.stdoutText().find(":  23.4 C\n"), std::string::npos) << "reports, one a line";
    EXPECT_FALSE(std::filesystem::exists(metricsPath)) << "a clean stop leaves no figures behind";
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

// systemd's watchdog (WATCHDOG_USEC of 2 s: a ping a second) is told that the feeder works
// while its device is absent, unplugged, held by another program, stalled or found but not
// openable, and no longer once its main loop hangs. All six run side by side for 10 s.
TEST(Kelp6ctl, WatchdogIsFedWhileTheFeederWorksAndNotOnceItsLoopHangs) {
    TempDir dir;
    sim::SimDevice unplugged(dir.path + "/unplugged"), held, hung, stalled;
    ConnectResult holder = connect(held.path()); // the window, say
    ASSERT_TRUE(holder.port);
    struct Feeder {
        const char* what;
        std::vector<std::string> args;
        const char* status; // a STATUS= line it must send
        std::unique_ptr<test::NotifySocket> systemd{};
        std::unique_ptr<Process> process{};
    };
    Feeder feeders[] = {
        {"absent", {"--serial", "KELP6-NOT-HERE"}, "STATUS=Waiting for KELP-6 KELP6-NOT-HERE"},
        {"unplugged", {"--port", unplugged.name()}, "STATUS=Waiting for KELP-6 at "},
        {"held", {"--port", held.path()}, "STATUS=Port held by another program: "},
        {"hung", {"--port", hung.path(), "--hang-loop-after-ms", "1500"}, "STATUS=Connected"},
        // Each write now waits out its 500 ms time-out: a period of its own size or more.
        {"stalled", {"--port", stalled.path(), "--keep-alive-ms", "1000"}, "STATUS=Connected"},
        // A port that turns up but is no serial port: found, not opened, said once.
        {"unopenable", {"--port", dir.path + "/not-a-tty"}, "STATUS=Cannot open "},
    };
    for (Feeder& f : feeders) {
        f.systemd = std::make_unique<test::NotifySocket>(dir.path + "/notify-" + f.what);
        std::vector<std::string> args = {"run", "--reconnect-poll-ms", "100"};
        args.insert(args.end(), f.args.begin(), f.args.end());
        if (std::find(args.begin(), args.end(), "--keep-alive-ms") == args.end())
            args.insert(args.end(), {"--keep-alive-ms", "100"});
        f.process = std::make_unique<Process>(
            args, dir.path, std::vector<std::string>{f.systemd->env(), "WATCHDOG_USEC=2000000"});
    }
    ASSERT_TRUE(unplugged.waitForReceived(1, 5s));
    unplugged.hangUp();
    dir.write("not-a-tty", "");
    ASSERT_TRUE(stalled.waitForReceived(1, 5s));
    ASSERT_TRUE(stalled.stallAndFill()) << "its writes now wait and time out";
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < start + 10s) { // messages kept as they arrive
        for (Feeder& f : feeders)
            f.systemd->notes();
        std::this_thread::sleep_for(50ms);
    }
    for (Feeder& f : feeders) {
        // late: 2.5 s after it said it was ready, so 1 s after its loop hung at the latest (the
        // hang counts from before that), whenever a loaded machine let it start.
        std::optional<std::chrono::steady_clock::time_point> ready;
        for (const auto& note : f.systemd->notes())
            if (note.text == "READY=1" && !ready) ready = note.at;
        std::size_t pings = 0, late = 0;
        for (const auto& note : f.systemd->notes()) {
            pings += note.text == "WATCHDOG=1" && note.at >= start;
            late += note.text == "WATCHDOG=1" && ready && note.at >= *ready + 2500ms;
        }
        EXPECT_TRUE(f.systemd->noted(f.status)) << f.what << ": " << f.process->stderrText();
        if (std::string(f.what) == "hung") {
            EXPECT_TRUE(ready && f.systemd->noted("WATCHDOG=1")) << "before its loop hung";
            EXPECT_EQ(late, 0u) << "the loop hung 1.5 s after its start";
            hung.clearReceived(); // what comes from here came long after its loop hung
            EXPECT_TRUE(hung.waitForReceived(5, 2s)) << "while its workers feed on";
        } else {
            EXPECT_GE(pings, 8u) << f.what;
        }
        if (std::string(f.what) == "unopenable") {
            const std::string log = f.process->stderrText();
            const std::size_t said = log.find("Cannot open " + dir.path + "/not-a-tty: ");
            EXPECT_NE(said, std::string::npos) << log;
            EXPECT_EQ(log.find("Cannot open", said + 1), std::string::npos) << "once: " << log;
        }
        ::kill(f.process->pid, f.what == std::string("hung") ? SIGKILL : SIGTERM);
        const int status = f.process->wait();
        if (std::string(f.what) != "hung") {
            EXPECT_EQ(status, 0) << f.what;
        }
    }
}

// A feeder before this one tore a frame and left the device out of step; this feeder knows
// nothing of it, and the unanswered keep-alives steer the device back.
TEST(Kelp6ctl, NewFeederHealsADeviceLeftOutOfStep) {
    TempDir dir;
    sim::SimDevice dev;
    {
        ConnectResult earlier = connect(dev.path());
        ASSERT_TRUE(earlier.port);
        ASSERT_TRUE(earlier.port->write(test::hex("C0 00 02 FF FF")).ok()); // half a keep-alive
        earlier.port->close();
    }
    Process p({"run", "--port", dev.path(), "--keep-alive-ms", "200", "--time-sync-ms", "100000"},
              dir.path);
    ASSERT_TRUE(eventually([&] { return dev.validReceived() >= 1; }));
    const auto got = dev.received(); // the first frame the device saw came at the connect
    const auto firstGood =
        std::find_if(got.begin(), got.end(), [](const auto& r) { return r.payload == Bytes{'U'}; });
    ASSERT_NE(firstGood, got.end()) << "no keep-alive reached the device";
    EXPECT_LT(firstGood->at - got.front().at, 4 * 200ms) << "answered within four periods";
    ::kill(p.pid, SIGTERM);
    EXPECT_EQ(p.wait(), 0);
}

TEST_F(Kelp6ctlFakePorts, DevicesAreListedAsJsonAndChosenBySerialNumber) {
    const Result all = runWithFakePorts({"list", "--all", "--json"});
    EXPECT_EQ(all.status, 0) << all.err;
    const std::string kelp6 =
        R"({"name":"/dev/ttyACM7","serial":"KELP6-0001","vid":"0483","pid":"A26A","kelp6":true})";
    EXPECT_EQ(
        sortedLines(all.out),
        (std::vector<std::string>{
            kelp6,
            R"({"name":"/dev/ttyS7","serial":"","vid":"0000","pid":"0000","kelp6":false})",
            R"({"name":"/dev/ttyUSB7","serial":"FT9X","vid":"0403","pid":"6001","kelp6":false})",
        }));
    EXPECT_EQ(runWithFakePorts({"list", "--json"}).out, kelp6 + "\n");
    // A KELP-6 is attached, but not the one asked for.
    const Result absent = runWithFakePorts({"temperature", "--serial", "KELP6-NOT-HERE"});
    EXPECT_EQ(absent.status, 3);
    EXPECT_EQ(absent.err, "kelp6ctl: no KELP-6 with serial number KELP6-NOT-HERE found\n");
    const Result both = run({"log", "--port", "/dev/ttyACM0", "--serial", "A1"});
    EXPECT_EQ(both.status, 2) << "one or the other";
    const Result runBoth = run({"run", "--port", "/dev/ttyACM0", "--serial", "A1"});
    EXPECT_EQ(runBoth.status, 2);
}

// Under systemd's journal (standard error the stream that $JOURNAL_STREAM names) every line of
// the feeder starts with its priority and carries no date of its own. Through an unplug, the
// device's return and a stop, `journalctl -p info` shows the lost link (a warning) and the
// reconnect; the session's own lines, the read error pair, the workers' quit lines and the
// close, are debug.
TEST(Kelp6ctl, UnderTheJournalTheFeederGivesEachLineItsPriority) {
    TempDir dir;
    const std::string linkPath = dir.path + "/ttyKELP";
    const std::string journal = dir.write("journal", "");
    struct stat st {};
    ASSERT_EQ(::stat(journal.c_str(), &st), 0);
    sim::SimDevice dev(linkPath);
    test::Process p(
        "/bin/sh",
        {"-c", "exec \"$0\" run --port \"$1\" --keep-alive-ms 100 2>>\"$2\"", KELP6CTL_PROGRAM,
         linkPath, journal},
        dir.path,
        {"JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)});
    const auto logged = [&](const std::string& text) {
        return slurp(journal).find(text) != std::string::npos;
    };
    ASSERT_TRUE(dev.waitForReceived(2, 3s));
    dev.hangUp();
    ASSERT_TRUE(eventually([&] { return logged("Lost the link to " + linkPath); }))
        << slurp(journal);
    ASSERT_TRUE(dev.replug());
    ASSERT_TRUE(eventually([&] { return logged("Reconnected to " + linkPath); })) << slurp(journal);
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(), 0) << slurp(journal);

    std::vector<std::string> shown; // what `journalctl -p info` lists
    std::istringstream in(slurp(journal));
    for (std::string line; std::getline(in, line);) {
        ASSERT_TRUE(line.size() > 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' &&
                    line[2] == '>')
            << "no priority: " << line;
        EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(line[3]))) << "dated: " << line;
        if (line[1] != '7') shown.push_back(line);
    }
    EXPECT_EQ(std::count(shown.begin(), shown.end(),
                         "<4>Lost the link to " + linkPath + "; waiting for the device"),
              1);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "<6>Reconnected to " + linkPath), 1);
    for (const std::string& line : shown)
        for (const char* internal :
             {"slipdec err", "send decErr", "reader quit", " quit", "Preparing for close"})
            EXPECT_EQ(line.find(internal), std::string::npos) << line;
}

// The bash completion offers the verbs the program has, in its order: those of the device's
// commands come from the same table as the program's.
TEST(Kelp6ctl, TheCompletionOffersEveryVerb) {
    const Result help = run({"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    std::vector<std::string> verbs;
    std::istringstream lines(help.out.substr(help.out.find("Subcommands:")));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("  ") && line.size() > 2 && line[2] != ' ')
            verbs.push_back(line.substr(2, line.find(' ', 2) - 2));
    ASSERT_FALSE(verbs.empty()) << help.out;

    std::istringstream script(slurp(KELP6CTL_COMPLETION));
    std::vector<std::string> offered;
    for (std::string line; std::getline(script, line);)
        if (const auto at = line.find("verbs=\""); at != std::string::npos) {
            std::istringstream words(line.substr(at + 7, line.rfind('"') - at - 7));
            for (std::string w; words >> w;)
                offered.push_back(w);
        }
    EXPECT_EQ(offered, verbs);
}
