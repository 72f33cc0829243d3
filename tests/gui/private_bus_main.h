#pragma once
// The entry of the window tests that need a system bus: settings in a folder of their own,
// offscreen unless told otherwise, and a bus of the test's own made before any connection, so
// that the window's system bus is that one.
#include "support/private_bus.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace kelp6::test {

inline int runWindowTestsOnPrivateBus(int argc, char** argv, const std::string& name) {
    std::string dir = "/tmp/" + name + "-XXXXXX";
    if (!::mkdtemp(dir.data())) return 2;
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 0);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::InitGoogleTest(&argc, argv);
    std::optional<PrivateBus> bus;
    if (!testing::GTEST_FLAG(list_tests)) bus.emplace();
    if (bus && !bus->ok()) {
        std::fprintf(stderr, "dbus-daemon did not start\n");
        return 1;
    }
    int status = 0;
    {
        QApplication app(argc, argv);
        status = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}

} // namespace kelp6::test
