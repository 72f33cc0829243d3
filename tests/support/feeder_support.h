#pragma once
// For the tests that run the feeder as an admin would: kelp6ctl run against the simulated
// device, with a health configuration, a state folder, a metrics file and a made-up /proc.
#include "sim.h"
#include "support/eventually.h"
#include "support/process.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelp6::test {

// A heartbeat file that must not be older than 400 ms, checked every 100 ms, tripping at the
// second failure; no grace, so the test need not wait 300 s.
// With `inhibit`, that inhibit file rather than the system's.
inline std::string heartbeatConfig(const std::string& beat, const std::string& inhibit = {}) {
    return "[defaults]\n" +
           (inhibit.empty() ? std::string() : "inhibit_file = \"" + inhibit + "\"\n") +
           "interval = \"100ms\"\ntimeout = \"1s\"\nfail_after = 2\n"
           "startup_grace = \"0s\"\n\n[[check]]\nname = \"app-heartbeat\"\ntype = \"file\"\n"
           "path = \"" +
           beat + "\"\nmax_age = \"400ms\"\n";
}

// A boot of the machine, as the feeder tells one from another: its /proc's boot id. A new one
// is what a reset looks like to the next start; the same one, a restart of the feeder.
inline void boot(const TempDir& dir, const std::string& id) {
    dir.write("proc/sys/kernel/random/boot_id", id + "\n");
    dir.write("proc/uptime", "100000.00 150000.00\n");
}

// kelp6ctl run against `port`, with the folder's health.toml, state folder, metrics file and
// made-up /proc (see boot()), keep-alives every 50 ms.
struct Feeder : Process {
    Feeder(const TempDir& dir, const std::string& port, std::vector<std::string> more = {},
           std::vector<std::string> env = {})
        : Process(KELP6CTL_PROGRAM, args(dir, port, std::move(more)), dir.path, env) {}
    static std::vector<std::string> args(const TempDir& dir, const std::string& port,
                                         std::vector<std::string> more) {
        if (!std::filesystem::exists(dir.file("proc/sys/kernel/random/boot_id")))
            boot(dir, "first-boot");
        std::vector<std::string> a = {"run",
                                      "--proc-root",
                                      dir.file("proc"),
                                      "--port",
                                      port,
                                      "--config",
                                      dir.file("health.toml"),
                                      "--state-dir",
                                      dir.file("state"),
                                      "--metrics-file",
                                      dir.file("kelp6.prom"),
                                      "--keep-alive-ms",
                                      "50"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
};

inline std::string reason(const TempDir& dir, const char* file = "reset-reason.json") {
    const std::string text = slurp(dir.file(std::string("state/") + file));
    const auto j = nlohmann::json::parse(text, nullptr, false);
    return j.is_object() && j.contains("reason") ? j["reason"].get<std::string>()
                                                 : "(" + text + ")";
}

// Whether the metrics `text` has a sample of `name` with `value` and each of `labels`
// (name="value" pairs, among the feeder's own port and serial labels).
inline bool hasSample(const std::string& text, const std::string& name,
                      std::initializer_list<std::string> labels, const std::string& value) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const std::string end = "} " + value;
        if (line.rfind(name + "{", 0) != 0 || line.size() < end.size() ||
            line.compare(line.size() - end.size(), end.size(), end) != 0)
            continue;
        if (std::all_of(labels.begin(), labels.end(),
                        [&](const std::string& l) { return line.find(l) != std::string::npos; }))
            return true;
    }
    return false;
}

inline std::size_t keepAlives(const sim::SimDevice& dev) {
    std::size_t n = 0;
    for (const auto& r : dev.received())
        n += r.payload == Bytes{'U'};
    return n;
}

// An application's heartbeat, touched every 50 ms while this lives or until stop().
struct Heartbeat {
    explicit Heartbeat(std::string path)
        : path_(std::move(path)), thread_([this](std::stop_token st) {
              while (!st.stop_requested()) {
                  std::filesystem::last_write_time(path_,
                                                   std::filesystem::file_time_type::clock::now());
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
          }) {}
    void stop() {
        thread_.request_stop();
        thread_.join();
    }

  private:
    std::string path_;
    std::jthread thread_;
};

} // namespace kelp6::test
