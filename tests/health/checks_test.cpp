// Each check type against real files, a fake /proc and /sys, and real programs: what it finds
// when healthy, when failing, and when what it reads is missing or garbled.
#include "health/check.h"
#include "health_support.h"

#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace kelp6;
using namespace kelp6::health;
using namespace kelp6::test;
using namespace std::chrono_literals;

namespace {

// Each test starts from this and fills in the fields its check type reads; the rest stay at
// CheckConfig's defaults. It returns by value, so one configuration can be copied and varied.
CheckConfig config(CheckType type) {
    CheckConfig c;
    c.name = "t";
    c.type = type;
    c.timeout = 2s;
    return c;
}

Reading measure(const CheckConfig& c, const Environment& env = {}) {
    return makeCheck(c, env)->measure({});
}

} // namespace

TEST(HealthChecks, ProcAndSysReadingsAgainstTheirThresholds) {
    TempDir dir;
    FakeProc proc(dir);
    Environment env;
    env.procRoot = proc.root;
    env.sysRoot = proc.sys;
    // Hwmon files hold thousandths of a degree, so 71500 reads as 71.5 °C. The checks name this
    // file as /sys/..., and sysRoot leads them to the copy in the temporary folder.
    dir.write("sys/class/hwmon/hwmon0/temp1_input", "71500\n");

    struct Case {
        const char* what;
        CheckConfig c;
        Verdict verdict;
        std::optional<double> value;
        const char* text;
    };
    CheckConfig memOk = config(CheckType::memory), memLow = memOk, loadOk = config(CheckType::load),
                loadHigh = loadOk, hot = config(CheckType::temperature), cool = hot;
    // The fake machine has 2000000 kB available, or 2048000000 bytes, which lies between 1 GiB
    // (1073741824) and 4 GiB (4294967296). The ull suffix matters: 4 << 30 would overflow an int.
    memOk.minAvailable = 1ull << 30;
    memLow.minAvailable = 4ull << 30;
    loadOk.limit = 0.5; // 1.00 over 4 cores = 0.25
    loadHigh.limit = 0.2;
    hot.path = "/sys/class/hwmon/hwmon0/temp1_input";
    hot.limit = 70;
    cool.path = hot.path;
    cool.limit = 80;
    const Case cases[] = {
        {"memory above its minimum", memOk, Verdict::healthy, 2000000.0 * 1024,
         "1.9 GiB available"},
        {"memory below its minimum", memLow, Verdict::failed, 2000000.0 * 1024,
         "1.9 GiB available"},
        {"load under its maximum", loadOk, Verdict::healthy, 0.25,
         "0.25 per core (1.00 on 4 cores)"},
        {"load over its maximum", loadHigh, Verdict::failed, 0.25,
         "0.25 per core (1.00 on 4 cores)"},
        {"hwmon over its maximum", hot, Verdict::failed, 71.5, "71.5 °C"},
        {"hwmon under its maximum", cool, Verdict::healthy, 71.5, "71.5 °C"},
    };
    for (const Case& k : cases) {
        const Reading r = measure(k.c, env);
        EXPECT_EQ(r.verdict, k.verdict) << k.what << ": " << r.text;
        // Comparing doubles exactly works because 2048000000, 0.25 and 71.5 all have exact binary
        // forms.
        EXPECT_EQ(r.value, k.value) << k.what;
        EXPECT_EQ(r.text, k.text) << k.what;
    }

    // What they read is garbled or gone: failed, saying why.
    dir.write("proc/meminfo", "MemTotal: 1 kB\n");
    dir.write("proc/loadavg", "\n");
    std::filesystem::remove(dir.file("sys/class/hwmon/hwmon0/temp1_input"));
    // These three passed above with the same limits, so a failure now comes from the input. The
    // empty value keeps a failed read from passing as a measurement of 0.
    for (const CheckConfig& c : {memOk, loadOk, cool}) {
        const Reading r = measure(c, env);
        EXPECT_EQ(r.verdict, Verdict::failed) << typeName(c.type);
        EXPECT_FALSE(r.value) << typeName(c.type);
        EXPECT_FALSE(r.text.empty()) << typeName(c.type);
    }
}

TEST(HealthChecks, DiskFileAndPidfile) {
    TempDir dir;
    FakeProc proc(dir);
    Environment env;
    env.procRoot = proc.root;
    const auto now = std::chrono::system_clock::now();
    // Captured by value, this clock stands still at one minute after the start, so file ages do
    // not grow during a slow run.
    env.wallClock = [now] { return now + 60s; };

    CheckConfig roomy = config(CheckType::disk), full = roomy;
    roomy.path = full.path = dir.path;
    // The two ends of the range make the outcome independent of how full the real disk is: use
    // cannot exceed 1.0, and anything stored exceeds 0.0.
    roomy.limit = 1.0;
    full.limit = 0.0;
    EXPECT_EQ(measure(roomy).verdict, Verdict::healthy);
    const Reading fullR = measure(full);
    EXPECT_EQ(fullR.verdict, Verdict::failed) << fullR.text;
    EXPECT_NE(fullR.text.find("% of "), std::string::npos) << fullR.text;
    full.path = dir.file("gone");
    EXPECT_EQ(measure(full).verdict, Verdict::failed);

    // The heartbeat was touched now; the fake clock says a minute has passed.
    CheckConfig fresh = config(CheckType::file), stale = fresh, missing = fresh;
    fresh.path = stale.path = dir.write("heartbeat", "");
    fresh.maxAge = 90s;
    stale.maxAge = 30s;
    missing.path = dir.file("no-heartbeat");
    missing.maxAge = 1h;
    EXPECT_EQ(measure(fresh, env).verdict, Verdict::healthy);
    const Reading old = measure(stale, env);
    EXPECT_EQ(old.verdict, Verdict::failed);
    // The file is written slightly after now was taken, and file times can be coarser than the
    // clock, hence 2 s of slack.
    EXPECT_NEAR(*old.value, 60, 2);
    const Reading none = measure(missing, env);
    EXPECT_EQ(none.verdict, Verdict::failed);
    EXPECT_EQ(none.text, missing.path + " is missing");

    // The fake /proc knows process 4242 only; the real one knows this test.
    dir.write("proc/4242/stat", "");
    // Only the last case looks in the real /proc, where process 1 exists on a running Linux
    // system. In the fake one an entry for 4242 is enough, even with an empty stat file. A pidfile
    // that is empty, has trailing letters or holds a negative number fails.
    struct Case {
        const char* content;
        bool realProc;
        Verdict verdict;
    } cases[] = {{"4242\n", false, Verdict::healthy}, {"4243\n", false, Verdict::failed},
                 {"", false, Verdict::failed},        {"42x\n", false, Verdict::failed},
                 {"-1\n", false, Verdict::failed},    {"1\n", true, Verdict::healthy}};
    CheckConfig pid = config(CheckType::pidfile);
    pid.path = dir.file("app.pid");
    for (const Case& k : cases) {
        dir.write("app.pid", k.content);
        Environment e = env;
        if (k.realProc) e.procRoot = "/proc";
        EXPECT_EQ(measure(pid, e).verdict, k.verdict) << k.content;
    }
    pid.path = dir.file("no.pid");
    EXPECT_EQ(measure(pid, env).verdict, Verdict::failed);
}

TEST(HealthChecks, DeviceTemperatureComesFromTheService) {
    CheckConfig c = config(CheckType::temperature);
    c.deviceTemperature = true;
    c.limit = 40;
    Environment env;
    EXPECT_EQ(measure(c, env).text, "no KELP-6 to ask");
    // Differs from the 2 s in config(), so the wait the callback receives shows that this check's
    // time-out is passed on, not a fixed one.
    c.timeout = Millis(7'000);
    Millis asked{0};
    env.deviceTemperature = [&](Millis wait) {
        asked = wait;
        return DeviceAnswer{23.4};
    };
    EXPECT_EQ(measure(c, env).verdict, Verdict::healthy);
    EXPECT_EQ(asked, Millis(7'000)) << "the device is waited for up to the check's own time-out";
    env.deviceTemperature = [](Millis) { return DeviceAnswer{41.0}; };
    EXPECT_EQ(measure(c, env).verdict, Verdict::failed);
    // An answer without a temperature fails, while the false flag below gives unknown: a device
    // that is not connected says nothing about its temperature.
    env.deviceTemperature = [](Millis) { return DeviceAnswer{}; };
    EXPECT_EQ(measure(c, env).verdict, Verdict::failed) << "connected, and no answer";
    env.deviceTemperature = [](Millis) { return DeviceAnswer{std::nullopt, false}; };
    EXPECT_EQ(measure(c, env).verdict, Verdict::unknown) << "no KELP-6 connected to ask";
}

TEST(HealthChecks, UnitAsSystemctlSaysIt) {
    TempDir dir;
    // A stand-in for systemctl: active for "good.service", else what it says for inactive units.
    const std::string fake =
        dir.write("systemctl", "#!/bin/sh\n[ \"$1 $2\" = \"is-active --\" ] || exit 9\n"
                               "if [ \"$3\" = good.service ]; then echo active; exit 0; fi\n"
                               "echo inactive; exit 3\n");
    // The script is started as a program, so it needs execute permission. It exits with 9 unless
    // called as is-active -- UNIT, which pins the argument order; the -- keeps a unit name from
    // being taken as an option.
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    Environment env;
    env.systemctl = fake;
    CheckConfig c = config(CheckType::unit);
    c.unit = "good.service";
    const Reading good = measure(c, env);
    EXPECT_EQ(good.verdict, Verdict::healthy);
    EXPECT_EQ(good.text, "active");
    c.unit = "bad.service";
    const Reading bad = measure(c, env);
    EXPECT_EQ(bad.verdict, Verdict::failed);
    EXPECT_EQ(bad.text, "inactive");
    env.systemctl = dir.file("no-systemctl");
    EXPECT_EQ(measure(c, env).verdict, Verdict::failed);
}
