// The configuration as an admin writes it: every key, the defaults, and a refusal with line and
// column for each kind of mistake, units above all (a time-out without a unit is the classic
// cause of false reboots).
#include "health/config.h"
#include "health_support.h"

#include <gtest/gtest.h>

using namespace kelp6::health;
using namespace std::chrono_literals;

// parseDuration() and parseSize() return an empty optional for a refusal, and parseDuration() must
// then also give its reason in why. A number alone is refused instead of being given a default
// unit, and unit names must match exactly, letter case included.
TEST(HealthUnits, DurationsAndSizesNeedAUnit) {
    // Zero is a valid duration here; the rule that an interval must be longer than 0 belongs to
    // that key, since startup_grace accepts "0s". Fractions work, as 1.5h is 5400000 ms, but a
    // minus sign, an inner space or an exponent does not. The longest duration accepted here is
    // 365d, 31536000000 ms, too much for 32 bits, and 366d is refused.
    struct Case {
        const char* text;
        long long ms; // -1: refused
    } durations[] = {{"500ms", 500},
                     {"10s", 10'000},
                     {"5m", 300'000},
                     {"1.5h", 5'400'000},
                     {"2d", 172'800'000},
                     {"0s", 0},
                     {"5", -1},
                     {"5000", -1},
                     {"", -1},
                     {"s", -1},
                     {"-5s", -1},
                     {"5 s", -1},
                     {"5sec", -1},
                     {"5S", -1},
                     {"1e3s", -1},
                     {"365d", 31'536'000'000},
                     {"366d", -1}};
    for (const Case& c : durations) {
        std::string why;
        const auto d = parseDuration(c.text, why);
        if (c.ms < 0) {
            EXPECT_FALSE(d) << c.text;
            EXPECT_FALSE(why.empty()) << c.text;
        } else {
            ASSERT_TRUE(d) << c.text << ": " << why;
            EXPECT_EQ(d->count(), c.ms) << c.text;
        }
    }
    // Binary and decimal units differ: 1.5KiB is 1536 bytes and 2GB is 2000000000, not 2 << 30.
    struct SizeCase {
        const char* text;
        long long bytes;
    } sizes[] = {{"64MiB", 64LL << 20}, {"1GiB", 1LL << 30}, {"2GB", 2'000'000'000}, {"512B", 512},
                 {"1.5KiB", 1536},      {"64", -1},          {"64mb", -1},           {"MiB", -1}};
    for (const SizeCase& c : sizes) {
        std::string why;
        const auto b = parseSize(c.text, why);
        if (c.bytes < 0)
            EXPECT_FALSE(b) << c.text;
        else
            EXPECT_EQ(b.value_or(0), static_cast<std::uint64_t>(c.bytes)) << c.text << why;
    }
    EXPECT_EQ(formatDuration(500ms), "500ms");
    // 90 s is not a whole number of minutes, so it stays in seconds, while 5 min becomes 5m.
    EXPECT_EQ(formatDuration(90s), "90s");
    EXPECT_EQ(formatDuration(5min), "5m");
    EXPECT_EQ(formatSize(64.0 * 1024 * 1024), "64 MiB");
}

TEST(HealthConfig, ReadsEveryKeyAndAppliesTheDefaults) {
    const LoadResult r = parseConfig(R"(
[defaults]
interval = "20s"
timeout = "3s"
fail_after = 4
startup_grace = "0s"
inhibit_file = "/run/test/inhibit"

[[check]]
name = "root-disk"
type = "disk"
path = "/"
max_used = 0.9

[[check]]
name = "mem"
type = "memory"
min_available = "64MiB"
severity = "warning"
interval = "1m"

[[check]]
name = "load"
type = "load"
max_per_core = 2

[[check]]
name = "app.heartbeat"
type = "file"
path = "/run/app/heartbeat"
max_age = "30s"

[[check]]
name = "app_pid"
type = "pidfile"
path = "/run/app.pid"

[[check]]
name = "web"
type = "unit"
unit = "nginx.service"

[[check]]
name = "script"
type = "exec"
command = ["/usr/local/bin/check", "--quick"]
timeout = "500ms"
fail_after = 1

[[check]]
name = "kelp6-temp"
type = "temperature"
source = "device"
max = 55.5

[[check]]
name = "cpu-temp"
type = "temperature"
source = "/sys/class/hwmon/hwmon0/temp1_input"
max = 90

[feeder]
keep_armed = true
)",
                                     "health.toml");
    ASSERT_TRUE(r.config) << r.error;
    const Config& c = *r.config;
    EXPECT_EQ(c.inhibitFile, "/run/test/inhibit");
    ASSERT_EQ(c.checks.size(), 9u);
    // This check gives none of the timing keys, so it shows the values from [defaults]. Its
    // severity appears in neither place and falls back to critical.
    const CheckConfig& disk = c.checks[0];
    EXPECT_EQ(disk.type, CheckType::disk);
    EXPECT_EQ(disk.interval, 20s);
    EXPECT_EQ(disk.timeout, 3s);
    EXPECT_EQ(disk.failAfter, 4);
    EXPECT_EQ(disk.startupGrace, 0s);
    EXPECT_EQ(disk.severity, Severity::critical);
    EXPECT_DOUBLE_EQ(disk.limit, 0.9);
    EXPECT_EQ(disk.line, 9);
    // min_available goes to a field of its own, 67108864 bytes here, while max_used, max_per_core
    // and max all end up in limit. This check's own interval of 1m wins over the 20s from
    // [defaults].
    EXPECT_EQ(c.checks[1].minAvailable, 64u << 20);
    EXPECT_EQ(c.checks[1].severity, Severity::warning);
    EXPECT_EQ(c.checks[1].interval, 1min);
    EXPECT_DOUBLE_EQ(c.checks[2].limit, 2.0);
    EXPECT_EQ(c.checks[3].maxAge, 30s);
    EXPECT_EQ(c.checks[4].path, "/run/app.pid");
    EXPECT_EQ(c.checks[5].unit, "nginx.service");
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(c.checks[6].command, (std::vector<std::string>{"/usr/local/bin/check", "--quick"}));
    EXPECT_EQ(c.checks[6].timeout, 500ms);
    EXPECT_EQ(c.checks[6].failAfter, 1);
    // source fills one of two fields: "device" sets this flag, and a file under /sys goes to path.
    EXPECT_TRUE(c.checks[7].deviceTemperature);
    EXPECT_DOUBLE_EQ(c.checks[7].limit, 55.5);
    EXPECT_FALSE(c.checks[8].deviceTemperature);
    EXPECT_EQ(c.checks[8].path, "/sys/class/hwmon/hwmon0/temp1_input");
    EXPECT_TRUE(c.keepArmed);

    // A file with nothing but comments is a valid configuration: no checks, the built-in inhibit
    // file and keepArmed false.
    const LoadResult empty = parseConfig("# every check commented out\n", "empty.toml");
    ASSERT_TRUE(empty.config) << empty.error;
    EXPECT_TRUE(empty.config->checks.empty());
    EXPECT_EQ(empty.config->inhibitFile, "/run/kelp6ctl/inhibit");
    EXPECT_FALSE(empty.config->keepArmed);
}

TEST(HealthConfig, RefusesMistakesNamingLineAndColumn) {
    const std::string disk =
        "[[check]]\nname = \"d\"\ntype = \"disk\"\npath = \"/\"\nmax_used = 0.9\n";
    // A mistake in a value is placed at the value, an unknown key at the key, and a missing key at
    // its [[check]] line. In timeout = 5, for example, the 5 is at column 11. Some rows are
    // incomplete in other ways too, so they also fix which mistake is reported first: the severity
    // row lacks path and max_used, yet severity is what gets named. The last row holds the TOML
    // parser's own wording, so a change of library can alter it.
    struct Case {
        std::string text;
        const char* error; // the whole message after "f.toml:"
    } cases[] = {
        {"[defaults]\ntimeout = 5\n",
         "2:11: timeout: must be a string with a unit, e.g. \"10s\" or \"500ms\""},
        {"[defaults]\ntimeout = \"5000\"\n",
         "2:11: timeout: duration without a unit (e.g. \"10s\")"},
        {"[defaults]\ninterval = \"10 s\"\n",
         "2:12: interval: unknown unit \" s\" (use ms, s, m, h, d)"},
        {"[defaults]\ninterval = \"0s\"\n", "2:12: interval: must be longer than 0ms"},
        {"[defaults]\nfail_after = \"3\"\n", "2:14: fail_after: must be a whole number"},
        {"[defaults]\nfail_after = 0\n", "2:14: fail_after: must be between 1 and 1000"},
        {"[defaults]\nfrequency = \"1s\"\n", "2:1: unknown key \"frequency\" in [defaults]"},
        {"[defaults]\ninhibit_file = \"inhibit\"\n",
         "2:16: inhibit_file: must be an absolute path"},
        {"[default]\n", "1:2: \"default\" unknown key (use [defaults], [feeder] and [[check]])"},
        {"[check]\nname = \"x\"\n", "1:2: \"check\" must be tables: [[check]]"},
        {"[feeder]\nkeep_armed = \"yes\"\n", "2:14: keep_armed: must be true or false"},
        {"[feeder]\nkeep_alive = true\n", "2:1: unknown key \"keep_alive\" in [feeder]"},
        {"feeder = true\n", "1:1: \"feeder\" must be a table: [feeder]"},
        {disk + "max_age = \"5s\"\n", "6:1: unknown key \"max_age\" in a check of type disk"},
        {disk + "inhibit_file = \"/x\"\n",
         "6:16: inhibit_file: belongs in [defaults]: one inhibit file holds every check"},
        {disk + disk, "7:8: name: a second check named \"d\""},
        {"[[check]]\nname = \"a b\"\n",
         "2:8: name: must be 1 to 64 of the characters A-Z a-z 0-9 _ . -"},
        {"[[check]]\nname = \"\"\n",
         "2:8: name: must be 1 to 64 of the characters A-Z a-z 0-9 _ . -"},
        {"[[check]]\ntype = \"disk\"\n", "1:1: missing key \"name\""},
        {"[[check]]\nname = \"x\"\ntype = \"cpu\"\n",
         "3:8: type: unknown type \"cpu\" (disk, memory, load, file, pidfile, unit, exec, "
         "temperature)"},
        {"[[check]]\nname = \"x\"\ntype = \"disk\"\npath = \"/\"\n",
         "1:1: missing key \"max_used\""},
        {"[[check]]\nname = \"x\"\ntype = \"disk\"\npath = \"/\"\nmax_used = 95\n",
         "5:12: max_used: must be between 0 and 1"},
        {"[[check]]\nname = \"x\"\ntype = \"disk\"\npath = \"data\"\nmax_used = 0.5\n",
         "4:8: path: must be an absolute path"},
        {"[[check]]\nname = \"x\"\ntype = \"memory\"\nmin_available = 64\n",
         "4:17: min_available: must be a string with a unit, e.g. \"64MiB\""},
        {"[[check]]\nname = \"x\"\ntype = \"file\"\npath = \"/x\"\nmax_age = 30\n",
         "5:11: max_age: must be a string with a unit, e.g. \"10s\" or \"500ms\""},
        {"[[check]]\nname = \"x\"\ntype = \"exec\"\ncommand = []\n",
         "4:11: command: must name a program (an array: program and arguments)"},
        {"[[check]]\nname = \"x\"\ntype = \"exec\"\ncommand = \"/bin/check --all\"\n",
         "4:11: command: must be an array of strings, e.g. [\"/usr/bin/check\", \"-q\"]"},
        {"[[check]]\nname = \"x\"\ntype = \"exec\"\ncommand = [\"/bin/true\", 1]\n",
         "4:25: command: must hold strings"},
        {"[[check]]\nname = \"x\"\ntype = \"exec\"\ncommand = [\"/bin/true\"]\ntimeout = 5\n",
         "5:11: timeout: must be a string with a unit, e.g. \"10s\" or \"500ms\""},
        {"[[check]]\nname = \"x\"\ntype = \"unit\"\nunit = \"--all\"\n",
         "4:8: unit: not a unit name (e.g. \"nginx.service\")"},
        {"[[check]]\nname = \"x\"\ntype = \"temperature\"\nmax = 60\nsource = \"/proc/x\"\n",
         "5:10: source: must be \"device\" or a file under /sys"},
        {"[[check]]\nname = \"x\"\ntype = \"temperature\"\nmax = 60\nsource = \"/sys/../etc/x\"\n",
         "5:10: source: must be \"device\" or a file under /sys"},
        {"[[check]]\nname = \"x\"\ntype = \"disk\"\nseverity = \"fatal\"\n",
         "4:12: severity: must be \"critical\" or \"warning\""},
        {"[defaults]\ninterval = \"1s\"\ninterval = \"2s\"\n",
         "3:12: Error while parsing key-value pair: cannot redefine existing string 'interval'"},
    };
    for (const Case& c : cases) {
        const LoadResult r = parseConfig(c.text, "f.toml");
        EXPECT_FALSE(r.config) << c.text;
        // rfind() with position 0 can match only at the start, so this is a prefix test: text
        // after the expected message does not fail it.
        EXPECT_EQ(r.error.rfind(std::string("f.toml:") + c.error, 0), 0u)
            << c.text << "\n got: " << r.error << "\nwant: f.toml:" << c.error;
    }
}

TEST(HealthConfig, AMissingFileIsRefusedWithItsReason) {
    // Nothing was parsed, so there is no line or column, just the path and the system's text for
    // the error.
    const LoadResult r = loadConfig("/nonexistent/health.toml");
    EXPECT_FALSE(r.config);
    EXPECT_EQ(r.error, "/nonexistent/health.toml: cannot read: No such file or directory");
}

TEST(HealthConfig, TheShippedExampleHasNoChecksAndEveryOneOfItsChecksIsValid) {
    const LoadResult shipped = loadConfig(KELP6_EXAMPLE_CONFIG);
    ASSERT_TRUE(shipped.config) << shipped.error;
    EXPECT_TRUE(shipped.config->checks.empty()) << "no checks: feeding as without them";

    // Uncommented, each example is a check the loader takes.
    std::istringstream in(kelp6::test::slurp(KELP6_EXAMPLE_CONFIG));
    std::string uncommented;
    for (std::string line; std::getline(in, line);) {
        // A # directly before a letter or [ marks a disabled setting and is removed: #type =
        // "disk" becomes type = "disk". A # followed by a space stays a comment, so prose in the
        // example must keep that space or it is parsed as TOML. The cast is needed because
        // isalpha() is undefined for negative char values.
        if (line.size() > 1 && line[0] == '#' &&
            (std::isalpha(static_cast<unsigned char>(line[1])) || line[1] == '['))
            line = line.substr(1);
        uncommented += line + "\n";
    }
    const LoadResult all = parseConfig(uncommented, "uncommented.toml");
    ASSERT_TRUE(all.config) << all.error;
    // Adding or removing an example check means changing this count.
    EXPECT_EQ(all.config->checks.size(), 9u);
}
