// The feeder's whole metrics file, its link figures and its health figures, as node_exporter's
// textfile collector reads it: every sample names its feeder (port and serial number), so two
// feeders' files in one folder never write the same series. Checked by promtool too.
#include "health/metrics.h"
#include "service/metrics_file.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>

using namespace kelp6;
using namespace kelp6::service;

namespace {

// Builds a feeder's metrics text in memory, reads it back as samples and checks their names,
// labels and values. feederFile() joins the link text and the health text, samples() parses the
// result into Sample records, and series() makes the key by which two records are compared.
// promtoolCheck() gives the same text to an external program, as the parser here reads lines
// without judging their format. The tests share only these helpers and may run in either order.
struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    std::string value;
    // The value is left out, so equal labels collide even when the figures differ. The map sorts
    // the labels, so their order in the text does not matter:
    // kelp6_link_up|port=/dev/ttyACM0|serial=A1.
    std::string series() const {
        std::string s = name;
        for (const auto& [k, v] : labels)
            s += "|" + k + "=" + v;
        return s;
    }
};

// The samples of an exposition text: name{label="value",...} value, escapes undone.
std::vector<Sample> samples(const std::string& text) {
    std::vector<Sample> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        Sample s;
        // Stops at the brace, or at the space of a sample without labels; in the second case i
        // already stands just before the value.
        std::size_t i = line.find_first_of("{ ");
        s.name = line.substr(0, i);
        if (line[i] == '{') {
            ++i;
            while (line[i] != '}') {
                const std::size_t eq = line.find('=', i);
                std::string key = line.substr(i, eq - i), value;
                // eq + 2 steps over the equals sign and the opening quote. For port="x" with i at
                // 0, eq is 4 and the value starts at 6.
                for (i = eq + 2; line[i] != '"'; ++i) {
                    // The backslash is skipped before its partner is read, so an escaped quote
                    // joins the value instead of ending it.
                    if (line[i] == '\\') {
                        ++i;
                        value += line[i] == 'n' ? '\n' : line[i];
                    } else {
                        value += line[i];
                    }
                }
                s.labels[key] = value;
                // i is on the closing quote: 2 passes quote and comma to the next key, 1 lands on
                // the closing brace and ends the loop.
                i += line[i + 1] == ',' ? 2 : 1;
            }
            ++i;
        }
        s.value = line.substr(i + 1);
        out.push_back(s);
    }
    return out;
}

// A feeder's file with every figure it can hold: a link up with answers and a temperature, a
// check that ran and one that failed, a last reset, this boot and the device's latest event.
std::string feederFile(const std::string& port, const std::string& serial) {
    Metrics m;
    m.port = port;
    m.serial = serial;
    m.linkUp = true;
    m.keepAliveAnswers = 12;
    m.lastAnswerUnixSeconds = 1'800'000'000.5;
    m.temperatureCelsius = 29.6;
    m.writtenUnixSeconds = 1'800'000'001.25;
    health::HealthMetricsInput h;
    h.port = port;
    h.serial = serial;
    health::CheckStatus disk;
    disk.name = "root-disk";
    disk.last = health::Reading{health::Verdict::healthy, 0.4, "40 % used"};
    disk.lastSuccess = std::chrono::system_clock::from_time_t(1'800'000'000);
    health::CheckStatus beat;
    beat.name = "app-heartbeat";
    beat.severity = health::Severity::warning;
    // This check has neither a measured number nor a last success; the disk check supplies both.
    beat.last = health::Reading{health::Verdict::failed, std::nullopt, "missing"};
    beat.consecutiveFailures = 1;
    h.snapshot.checks = {disk, beat};
    health::StoredReason reason;
    reason.reason = "check failed";
    reason.check = "app-heartbeat";
    reason.type = "file";
    // Differs from the current boot id B2 below, so the stored reason belongs to another boot than
    // the running one.
    reason.bootId = "B1";
    h.lastReset = reason;
    h.bootId = "B2";
    h.deviceEvent = health::DeviceEvent{"Reset", 1'800'000'031};
    // Joined with nothing between, so the link text has to end in a newline or the first health
    // line would run on from its last sample.
    return formatMetrics(m) + health::formatHealthMetrics(h);
}

std::string promtoolCheck(const std::string& text) {
    test::TempDir dir;
    const std::string in = dir.write("in.prom", text);
    // On Linux this is a wait status, not the bare exit code: exit 1 shows as 256. A shell that
    // cannot find promtool also gives a nonzero status, so the check then fails rather than being
    // skipped.
    const int rc =
        std::system(("promtool check metrics < " + in + " > " + dir.file("out") + " 2>&1").c_str());
    return rc == 0 ? "" : "status " + std::to_string(rc) + ": " + test::slurp(dir.file("out"));
}

} // namespace

TEST(MetricsFile, EverySampleNamesItsFeeder) {
    const std::string text = feederFile("/dev/ttyACM0", "KELP6-0001");
    std::set<std::string> names;
    for (const Sample& s : samples(text)) {
        names.insert(s.name);
        // at() on a missing label would throw and end the test; "(none)" makes it an ordinary
        // mismatch that names the sample.
        EXPECT_EQ(s.labels.count("port") ? s.labels.at("port") : "(none)", "/dev/ttyACM0")
            << s.name;
        EXPECT_EQ(s.labels.count("serial") ? s.labels.at("serial") : "(none)", "KELP6-0001")
            << s.name;
        // rfind with position 0 tests for a prefix. kelp6_health_config_ok does not match, so it
        // needs no check or severity label.
        if (s.name.rfind("kelp6_health_check_", 0) == 0) {
            EXPECT_TRUE(s.labels.count("check") && s.labels.count("severity")) << s.name;
        }
    }
    for (const char* name :
         {"kelp6_link_up", "kelp6_keepalive_answers_total", "kelp6_link_losses_total",
          "kelp6_reconnects_total", "kelp6_last_answer_timestamp_seconds",
          "kelp6_temperature_celsius", "kelp6_metrics_written_timestamp_seconds", "kelp6_feeding",
          "kelp6_dry_run", "kelp6_health_config_ok", "kelp6_health_check_ok",
          "kelp6_health_check_consecutive_failures", "kelp6_health_check_failures_total",
          "kelp6_health_check_duration_seconds",
          "kelp6_health_check_last_success_timestamp_seconds", "kelp6_last_reset_info",
          "kelp6_boot_info", "kelp6_device_last_event_timestamp_seconds"})
        EXPECT_EQ(names.count(name), 1u) << name << " missing from\n" << text;
    EXPECT_EQ(promtoolCheck(text), "") << text;
}

// Two instances on one host, each with its own file in the collector's folder. A series both
// wrote would make node_exporter keep one file's sample and drop the other's.
TEST(MetricsFile, TwoFeedersOnOneHostNeverWriteTheSameSeries) {
    struct Pair {
        const char* what;
        std::string portA, serialA, portB, serialB;
    } const pairs[] = {
        {"two devices connected", "/dev/ttyACM0", "A1", "/dev/ttyACM1", "B2"},
        {"two instances waiting for their devices", "", "A1", "", "B2"},
        {"names swapped after a reboot", "/dev/ttyACM1", "A1", "/dev/ttyACM0", "B2"},
    };
    // The set starts empty for each pair and keeps the first file's keys while the second is read.
    // In the waiting pair both ports are empty, so only serial=A1 against serial=B2 keeps the keys
    // apart.
    for (const Pair& p : pairs) {
        std::set<std::string> seen;
        for (const Sample& s : samples(feederFile(p.portA, p.serialA)))
            EXPECT_TRUE(seen.insert(s.series()).second) << p.what << ": twice in one file";
        for (const Sample& s : samples(feederFile(p.portB, p.serialB)))
            EXPECT_TRUE(seen.insert(s.series()).second) << p.what << ": in both files " << s.name;
    }
}

TEST(MetricsFile, TheTemperatureGoesWithTheLinkAndTheWriteTimeIsAlwaysThere) {
    Metrics m;
    m.port = "/dev/ttyACM0";
    m.temperatureCelsius = 61.5;
    // The temperature stays set in both rounds, so linkUp alone decides whether its line appears.
    for (const bool up : {true, false}) {
        m.linkUp = up;
        const std::string text = formatMetrics(m);
        EXPECT_EQ(
            text.find("kelp6_temperature_celsius{port=\"/dev/ttyACM0\",serial=\"\"} 61.5\n") !=
                std::string::npos,
            up)
            << text;
    }
    // Three decimals are expected, 1800000001.250; a stream's default six digits would round this
    // to 1.8e+09.
    m.writtenUnixSeconds = 1'800'000'001.25;
    EXPECT_NE(formatMetrics(m).find("kelp6_metrics_written_timestamp_seconds{port=\"/dev/"
                                    "ttyACM0\",serial=\"\"} 1800000001.250\n"),
              std::string::npos);

    m.writtenUnixSeconds.reset(); // the current time
    using namespace std::chrono;
    const double before = duration<double>(system_clock::now().time_since_epoch()).count();
    const auto got = samples(formatMetrics(m));
    const double after = duration<double>(system_clock::now().time_since_epoch()).count();
    const auto written = std::find_if(got.begin(), got.end(), [](const Sample& s) {
        return s.name == "kelp6_metrics_written_timestamp_seconds";
    });
    // Must stop the test here, as the next lines dereference the iterator.
    ASSERT_NE(written, got.end());
    // The text holds milliseconds, so rounding can put the figure slightly outside the two clock
    // readings; one millisecond each way covers that.
    EXPECT_GE(std::stod(written->value), before - 0.001);
    EXPECT_LE(std::stod(written->value), after + 0.001);
}
