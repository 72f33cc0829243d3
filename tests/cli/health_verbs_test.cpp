// kelp6ctl's health verbs as an admin runs them: `health` trying a configuration (its exit
// statuses, errors with line and column, the KELP-6's temperature from the simulator),
// `inhibit` and `last-reset`.
#include "core/serial_port.h"
#include "health/reason.h"
#include "health_support.h"
#include "sim.h"
#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

using namespace kelp6;
using namespace kelp6::test;
using namespace std::chrono_literals;

namespace {

// kelp6ctl with `args`; its exit status and what it printed.
Result kelp6ctl(const std::vector<std::string>& args) {
    return runToEnd(KELP6CTL_PROGRAM, args);
}

} // namespace

// Each case rewrites the same health.toml and runs the program afresh against a made-up /proc and
// /sys, so the outcome depends on the configuration and not on the test machine's memory. The exit
// status has three values here: 0 when no critical check fails, 1 when one does, 2 when the
// command line or the configuration is refused.
TEST(HealthVerb, ExitStatusesAsAnAdminTriesAConfiguration) {
    TempDir dir;
    FakeProc proc(dir);
    const std::string beat = dir.write("heartbeat", "");
    // These limits are loose so that all three checks pass: the heartbeat file was made a moment
    // ago and may be an hour old, and 1 MiB is far below the roughly 1.9 GiB available in the fake
    // /proc.
    const std::string fine = "[[check]]\nname = \"root-disk\"\ntype = \"disk\"\npath = \"/\"\n"
                             "max_used = 1.0\n\n[[check]]\nname = \"mem\"\ntype = \"memory\"\n"
                             "min_available = \"1MiB\"\n\n[[check]]\nname = \"beat\"\n"
                             "type = \"file\"\npath = \"" +
                             beat + "\"\nmax_age = \"1h\"\n";
    // It opens with a line break so that it can follow another check, and its last line leaves its
    // own table open: the severity line that the third case appends therefore belongs to this
    // check.
    const std::string lowMemory = "\n[[check]]\nname = \"lots\"\ntype = \"memory\"\n"
                                  "min_available = \"1TiB\"\n";
    // The expected texts include the table's padding. The name column fits "root-disk", nine
    // letters and two spaces, so "beat" and "lots" are followed by seven spaces; a longer check
    // name would change these strings. In the configuration error, 3:11 is the third line and the
    // column of the 5 in "timeout = 5".
    struct Case {
        const char* what;
        std::string config; // empty: no --config at all
        int status;
        const char* printed; // in standard output, or for status 2 in standard error
    } cases[] = {
        {"all healthy", fine, 0, "beat       file    healthy"},
        {"a critical check fails", fine + lowMemory, 1, "lots       memory  failed "},
        {"only a warning check fails", fine + lowMemory + "severity = \"warning\"\n", 0,
         "failed (severity warning)"},
        {"no checks", "# all commented out\n", 0, "No checks in "},
        {"a configuration error", "[defaults]\ninterval = \"10s\"\ntimeout = 5\n", 2,
         "health.toml:3:11: timeout: must be a string with a unit"},
        {"no --config", "", 2, "--config is required"},
    };
    for (const Case& c : cases) {
        // The file is written for the last case too, but stays off the command line there, so what
        // is tried is the missing option and not an empty configuration.
        const std::string file = dir.write("health.toml", c.config);
        std::vector<std::string> args = {"health", "--proc-root", proc.root, "--sys-root",
                                         proc.sys};
        if (!c.config.empty()) args.insert(args.end(), {"--config", file});
        const Result r = kelp6ctl(args);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
        EXPECT_NE((c.status == 2 ? r.err : r.out).find(c.printed), std::string::npos)
            << c.what << "\n"
            << r.out << r.err;
    }

    dir.write("health.toml", fine + lowMemory);
    const Result json = kelp6ctl(
        {"health", "--json", "--config", dir.file("health.toml"), "--proc-root", proc.root});
    EXPECT_EQ(json.status, 1);
    // With exceptions off, bad JSON gives a discarded value instead of a throw, so this must be
    // asserted before anything is indexed.
    const auto j = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << json.out;
    EXPECT_EQ(j["healthy"], false);
    // The checks come in the order of the file: root-disk, mem, beat, lots. Hence index 1 is the
    // memory check that passes and index 3 the one that fails.
    ASSERT_EQ(j["checks"].size(), 4u);
    EXPECT_EQ(j["checks"][1]["name"], "mem");
    // Values and thresholds are plain bytes: 2,000,000 KiB is 2,048,000,000 bytes, which the text
    // form rounds to 1.9 GiB.
    EXPECT_EQ(j["checks"][1]["value"], 2000000.0 * 1024);
    EXPECT_EQ(j["checks"][1]["threshold"], 1024.0 * 1024);
    EXPECT_EQ(j["checks"][3]["verdict"], "failed");
    EXPECT_EQ(j["checks"][3]["found"], "1.9 GiB available");
}

TEST(HealthVerb, TheDeviceTemperatureComesFromTheKelp6) {
    sim::SimDevice dev; // 23.4 C
    TempDir dir;
    // 23.4 is over a maximum of 20, so the status is 1, and under 30, so it is 0; the reading is
    // printed either way.
    for (auto [max, status] : {std::pair{"20", 1}, std::pair{"30", 0}}) {
        dir.write("health.toml", std::string("[[check]]\nname = \"kelp6\"\ntype = \"temperature\"\n"
                                             "source = \"device\"\nmax = ") +
                                     max + "\n");
        const Result r =
            kelp6ctl({"health", "--config", dir.file("health.toml"), "--port", dev.path()});
        EXPECT_EQ(r.status, status) << r.out << r.err;
        EXPECT_NE(r.out.find("23.4 °C"), std::string::npos) << r.out;
    }
    // Two checks of it (a warning and a critical level) ask it once between them; while the
    // feeder holds the port there is nothing to measure, which is not a failure.
    const std::string two = "[[check]]\nname = \"warm\"\ntype = \"temperature\"\n"
                            "source = \"device\"\nmax = 20\nseverity = \"warning\"\n\n"
                            "[[check]]\nname = \"hot\"\ntype = \"temperature\"\n"
                            "source = \"device\"\nmax = 80\n";
    dir.write("health.toml", two);
    const Result both =
        kelp6ctl({"health", "--config", dir.file("health.toml"), "--port", dev.path()});
    // "warm" fails at 23.4 against 20, but as a warning it leaves the status at 0.
    EXPECT_EQ(both.status, 0) << both.out << both.err;
    EXPECT_NE(both.out.find("hot    temperature  healthy"), std::string::npos) << both.out;
    {
        // The block keeps the port open while the command runs and gives it up at the closing
        // brace. The silent-device run further down needs the port free, or its check would be
        // unknown instead of failed.
        ConnectResult feeder = connect(dev.path());
        ASSERT_TRUE(feeder.port);
        const Result held =
            kelp6ctl({"health", "--config", dir.file("health.toml"), "--port", dev.path()});
        EXPECT_EQ(held.status, 0) << held.out << held.err;
        EXPECT_NE(held.out.find("hot    temperature  unknown"), std::string::npos) << held.out;
        EXPECT_NE(held.err.find("(a running feeder?)"), std::string::npos) << held.err;
    }
    // A KELP-6 that does not answer: the check is reported failed at its own time-out (the
    // device is waited for that long, no longer).
    dev.setAnswering(false);
    dir.write("health.toml", "[[check]]\nname = \"kelp6\"\ntype = \"temperature\"\n"
                             "source = \"device\"\nmax = 30\ntimeout = \"300ms\"\n");
    const Result silent =
        kelp6ctl({"health", "--config", dir.file("health.toml"), "--port", dev.path()});
    // No answer counts as a failure, whereas a port held by another process does not: 1 here, 0
    // above.
    EXPECT_EQ(silent.status, 1) << silent.out << silent.err;
    EXPECT_NE(silent.out.find("kelp6  temperature  failed"), std::string::npos) << silent.out;
}

TEST(InhibitVerb, WritesAndClearsTheConfiguredFile) {
    TempDir dir;
    const std::string inhibit = dir.file("run/inhibit");
    dir.write("health.toml", "[defaults]\ninhibit_file = \"" + inhibit + "\"\n");
    const std::string config = dir.file("health.toml");

    // Taken before the command starts, this gives the lower bound of the deadline: 30 minutes are
    // 1800 s. The upper bound uses the time after the command, plus one second for rounding.
    const long long before = std::time(nullptr);
    const Result set = kelp6ctl({"inhibit", "--config", config, "--for", "30m"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_NE(set.out.find("will not stop the feeding until"), std::string::npos) << set.out;
    // The file starts with the deadline in Unix seconds; stoll ignores whatever follows the number
    // and throws if there is none.
    const long long until = std::stoll(slurp(inhibit));
    EXPECT_GE(until, before + 1800);
    EXPECT_LE(until, std::time(nullptr) + 1801);

    const Result clear = kelp6ctl({"inhibit", "--config", config, "--clear"});
    EXPECT_EQ(clear.status, 0) << clear.err;
    EXPECT_FALSE(std::filesystem::exists(inhibit));

    struct Case {
        std::vector<std::string> args;
        const char* err;
    } wrong[] = {
        {{"inhibit", "--config", config, "--for", "30"}, "--for 30: duration without a unit"},
        {{"inhibit", "--config", config, "--for", "0s"}, "must be longer than 0"},
        {{"inhibit", "--config", config}, "inhibit needs --for DURATION or --clear"},
        {{"inhibit", "--for", "1h", "--clear"}, "excludes"},
        {{"inhibit", "--config", dir.file("none.toml"), "--clear"}, "none.toml: cannot read"},
    };
    for (const Case& c : wrong) {
        const Result r = kelp6ctl(c.args);
        EXPECT_EQ(r.status, 2) << c.args.back() << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // The file was already cleared above, so its absence shows that no refused --for wrote one.
    EXPECT_FALSE(std::filesystem::exists(inhibit));
}

TEST(LastResetVerb, SaysWhyAndWhatTheDeviceLogged) {
    TempDir dir;
    // A state folder with no records is a normal start, not an error.
    const Result none = kelp6ctl({"last-reset", "--state-dir", dir.path});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "Last reset: none recorded yet\nKELP-6's latest event: not read yet\n");

    // The command inherits this zone, which fixes the printed local time: 1,800,000,000 is
    // 08:00:00 on 15 January 2027 in UTC.
    setenv("TZ", "UTC", 1);
    // Declared before the store that uses it, so it is destroyed after it.
    StateWriter writer;
    health::ReasonStore store(dir.path, writer, {});
    health::TripReason t{"app-heartbeat",
                         "file",
                         95.0,
                         30.0,
                         "modified 95 s ago",
                         "at most 30s old",
                         3,
                         std::chrono::system_clock::from_time_t(1'800'000'000)};
    store.startRun();
    store.recordTrip(t);
    ASSERT_TRUE(writer.flush(10s));
    // The second start turns the trip of the first run into what last-reset reports. The flush
    // before it makes sure that the trip has been written by then.
    store.startRun();
    store.recordDeviceEvent({"Reset", 1'800'000'031});
    // The command is a separate process and sees only what is on disk, so the writer must finish
    // first.
    ASSERT_TRUE(writer.flush(10s));
    const Result text = kelp6ctl({"last-reset", "--state-dir", dir.path});
    unsetenv("TZ");
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("Last reset: check failed: health check app-heartbeat (file), found "
                            "modified 95 s ago, wanted at most 30s old, at 2027/01/15 08:00:00"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("(in this boot"), std::string::npos) << "same boot id: no reset";
    EXPECT_NE(text.out.find("KELP-6's latest event: Reset at 2027/01/15 08:00:31\n"),
              std::string::npos)
        << text.out;

    const Result json = kelp6ctl({"last-reset", "--state-dir", dir.path, "--json"});
    const auto j = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << json.out;
    EXPECT_EQ(j["last_reset"]["reason"], "check failed");
    EXPECT_EQ(j["last_reset"]["check"], "app-heartbeat");
    EXPECT_EQ(j["device_event"]["kind"], "Reset");
    // JSON gives the time as Unix seconds, so it needs no fixed time zone.
    EXPECT_EQ(j["device_event"]["time"], 1'800'000'031);

    // A lone brace stands for a damaged record, which gives status 1, unlike an absent one.
    dir.write("last-reset.json", "{");
    const Result broken = kelp6ctl({"last-reset", "--state-dir", dir.path});
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.err.find("last-reset.json: not a JSON object"), std::string::npos)
        << broken.err;
}
