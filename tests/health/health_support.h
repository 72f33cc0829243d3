#pragma once
// For the health tests: files read back, a fake /proc and /sys, and a reason store on them.
#include "health/reason.h"
#include "support/temp_dir.h"
#include "utils/state_writer.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <vector>

namespace kelp6::test {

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

// The reset reason's store in a folder of its own, this boot's being the fake /proc's; the
// failures it reports are kept.
struct ReasonStoreOnDisk {
    TempDir dir;
    FakeProc proc{dir};
    StateWriter writer;
    std::vector<std::string> failures;
    health::ReasonStore store{dir.path, writer,
                              [this](const std::string& e) { failures.push_back(e); }, proc.root};
};

} // namespace kelp6::test
