// The feeder service's parts in this process: what systemd's watchdog is told, the metrics file,
// and the service itself with an enumeration the test makes up.
#include "cli/verbs.h"
#include "service/metrics_file.h"
#include "service/service.h"
#include "service/systemd_watchdog.h"
#include "sim.h"
#include "support/capture.h"
#include "support/eventually.h"
#include "support/notify_socket.h"
#include "support/temp_dir.h"
#include "utils/state_file.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sstream>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

using namespace kelp6;
using namespace kelp6::cli;
using namespace kelp6::service;
using namespace std::chrono_literals;

namespace {

using test::slurp;

} // namespace

TEST(SystemdWatchdog, ToldOnlyWhileTheFeederDoesItsJob) {
    using time_point = WatchdogFacts::time_point;
    const time_point t0{};
    // With 5 s, the limit is two periods: a keep-alive from t0 + 10s still counts at t0 + 20s, but
    // not at t0 + 21s. After a connect the time runs from the connect, so 6 s without a keep-alive
    // passes and 11 s fails, even if an earlier session wrote one.
    const auto period = 5000ms;
    struct Case {
        const char* what;
        WatchdogFacts state;
        time_point now;
        bool works;
    } cases[] = {
        {"waiting for its device", {false, true, true, {}, t0}, t0 + 1h, true},
        {"neither connected nor waiting", {false, false, true, {}, t0}, t0, false},
        {"keep-alive written a period ago", {true, false, true, t0 + 10s, t0}, t0 + 15s, true},
        {"keep-alive written two periods ago", {true, false, true, t0 + 10s, t0}, t0 + 20s, true},
        {"sender stopped writing", {true, false, true, t0 + 10s, t0}, t0 + 21s, false},
        {"just connected, none written yet", {true, false, true, {}, t0 + 30s}, t0 + 36s, true},
        {"a keep-alive of an earlier session", {true, false, true, t0, t0 + 30s}, t0 + 41s, false},
        {"keep-alives withheld on purpose", {true, false, false, t0, t0}, t0 + 1h, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(feederWorks(c.state, c.now, period), c.works) << c.what;
}

TEST(Metrics, FileIsReplacedWithoutFollowingAPlantedLinkOrLeavingTemporaryFiles) {
    test::TempDir dir;
    // The target itself starts as a link to the victim, so a writer that opened it in place would
    // overwrite the victim's text.
    const std::string target = dir.path + "/kelp6.prom", victim = dir.path + "/victim";
    std::ofstream(victim) << "keep me\n";
    ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
    // Names a writer that builds them from its process id would use.
    for (const std::string& name : {target + ".tmp", target + ".tmp." + std::to_string(getpid())})
        ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);

    Metrics m;
    m.port = "/dev/ttyACM0";
    EXPECT_EQ(writeFileAtomically(target, formatMetrics(m)), "");
    EXPECT_EQ(slurp(victim), "keep me\n");
    // is_symlink looks at the path itself, so this shows the link was replaced by a file, not
    // written through.
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_NE(slurp(target).find("kelp6_link_up{port=\"/dev/ttyACM0\",serial=\"\"} 0\n"),
              std::string::npos);
    // The mode must be exactly 0644, so a collector running as another user can read the file.
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path))
        ++entries;
    EXPECT_EQ(entries, 4u) << "the victim, the two planted links and the metrics file";

    // A missing folder gives an error text instead of the empty string that means success, and the
    // entry count stays at four.
    EXPECT_NE(writeFileAtomically(dir.path + "/missing/kelp6.prom", "x"), "");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 4);
}

// Two KELP-6 and no serial number given: the feeder neither exits nor picks one. It names them,
// says so to systemd, goes on telling its watchdog it works, and takes the one that stays.
TEST(Service, SeveralDevicesAndNoSerialNumberWaitAndSayWhich) {
    test::TempDir dir;
    test::NotifySocket systemd(dir.path + "/notify");
    ASSERT_TRUE(systemd.ok());
    ::setenv("NOTIFY_SOCKET", systemd.path().c_str(), 1);
    ::setenv("WATCHDOG_USEC", "200000", 1);
    auto noted = [&](const std::string& prefix) { return systemd.count(prefix); };

    sim::SimDevice a, b;
    // Guards ports, which the service thread reads at each enumeration while this thread removes
    // an entry.
    std::mutex m;
    // Both entries carry the same vendor and product ids, so only path and serial number tell them
    // apart.
    std::vector<PortInfo> ports = {{a.path(), true, deviceVid, devicePid, "A1"},
                                   {b.path(), true, deviceVid, devicePid, "B2"}};
    ServiceOptions opt;
    opt.keepAlivePeriod = 50ms;
    opt.reconnectPoll = 50ms;
    opt.enumerate = [&] {
        std::lock_guard lock(m);
        return Enumeration{true, {}, ports};
    };
    test::FdCapture err(2);
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    // Written by the service thread and read only after join(), so it needs no lock; -1 cannot
    // pass for the expected 0.
    int status = -1;
    std::jthread service([&] { status = serve(opt, stop); });

    const std::string several =
        "Several KELP-6 found: " + a.path() + " (A1), " + b.path() + " (B2)";
    ASSERT_TRUE(eventually([&] { return noted("STATUS=" + several) == 1; }));
    ASSERT_TRUE(eventually([&] { return noted("WATCHDOG=1") >= 5; })) << "it waits, and works";
    // Nothing may reach either device while the choice is open, since a single keep-alive would
    // mean one had been picked.
    EXPECT_EQ(a.received().size() + b.received().size(), 0u);
    {
        std::lock_guard lock(m);
        // Removes B2, so a later poll finds A1 alone and the service connects without a restart.
        ports.pop_back();
    }
    ASSERT_TRUE(a.waitForReceived(2, 5s)) << "the only one left is fed";
    EXPECT_EQ(b.received().size(), 0u);
    ASSERT_TRUE(eventually([&] { return noted("STATUS=Connected to " + a.path() + " (A1)") > 0; }));

    // An eventfd takes a write of eight bytes; adding 1 makes it readable, which is the signal to
    // stop.
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(stop, &one, sizeof one), 8);
    service.join();
    EXPECT_EQ(status, 0);
    const std::string log = err.text();
    EXPECT_NE(log.find(several + "; choose one with --serial"), std::string::npos) << log;
    ::close(stop);
}

// kelp6ctl list against a made-up enumeration: a KELP-6 whose serial number has a quote, a
// backslash and a byte that is not UTF-8, beside a port of another kind.
TEST(ListVerb, ShowsTheKelp6AndWritesEverySerialNumberAsValidJson) {
    // The byte 0xff cannot occur in UTF-8. Plain output must pass it through unchanged, while JSON
    // must carry U+FFFD in its place, the bytes EF BF BD, with quote and backslash escaped.
    const std::string serial = "A\"1\\\xff";
    const Enumerator fake = [&] {
        return Enumeration{true,
                           {},
                           {{"/dev/ttyACM0", true, deviceVid, devicePid, serial},
                            {"/dev/ttyS0", false, "0000", "0000", ""}}};
    };
    const std::string ids = std::string(deviceVid) + ":" + devicePid;
    const struct {
        bool all, json;
        std::vector<std::string> lines;
    } cases[] = {
        {false, false, {"/dev/ttyACM0\t" + serial}},
        {true,
         false,
         {"/dev/ttyACM0\tusb\t" + ids + "\t" + serial, "/dev/ttyS0\tother\t0000:0000\t"}},
        {false,
         true,
         {R"({"name":"/dev/ttyACM0","serial":"A\"1\\)"
          "\xEF\xBF\xBD"
          R"(","vid":")" +
          std::string(deviceVid) + R"(","pid":")" + devicePid + R"(","kelp6":true})"}},
    };
    for (const auto& c : cases) {
        test::FdCapture out(1);
        EXPECT_EQ(listVerb(c.all, c.json, fake), 0);
        // stdout is buffered when it is not a terminal, so without the flush the lines could still
        // be in memory when the capture is read.
        std::fflush(stdout);
        EXPECT_EQ(out.lines(), c.lines) << c.all << c.json;
    }
    // A failed enumeration must give exit status 1, which tells it from a list that is merely
    // empty.
    const Enumerator failing = [] { return Enumeration{false, "no /sys", {}}; };
    EXPECT_EQ(listVerb(false, false, failing), 1);
}
