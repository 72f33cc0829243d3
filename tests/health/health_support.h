#pragma once
// For the health tests: a temporary folder, files written into it, and a fake /proc and /sys.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string>

namespace kelp6::test {

struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/kelp6-health-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    // Writes `text` to `name` (folders made as needed); returns the full path.
    std::string write(const std::string& name, const std::string& text) const {
        const std::string p = file(name);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p) << text;
        return p;
    }
    std::string path;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fake /proc with what the checks read: meminfo, loadavg, uptime, boot_id.
struct FakeProc {
    explicit FakeProc(const TempDir& dir) : root(dir.path + "/proc"), sys(dir.path + "/sys") {
        dir.write("proc/meminfo", "MemTotal:        8000000 kB\nMemFree:          100000 kB\n"
                                  "MemAvailable:     2000000 kB\n");
        dir.write("proc/loadavg", "0.50 1.00 1.50 2/300 4242\n");
        dir.write("proc/uptime", "100000.00 150000.00\n");
        dir.write("proc/sys/kernel/random/boot_id", "6a1b2c3d-0000-4000-8000-00000000beef\n");
        dir.write("sys/devices/system/cpu/online", "0-3\n");
    }
    std::string root, sys;
};

} // namespace kelp6::test
