#pragma once
// The entry of the window tests that need a system bus: settings in a folder of their own,
// offscreen unless told otherwise, and a bus of the test's own made before any connection, so
// that the window's system bus is that one.
#include "support/private_bus.h"
#include "window_test_env.h"

#include <QApplication>
#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace kelp6::test {

inline int runWindowTestsOnPrivateBus(int argc, char** argv, const std::string& name) {
    const WindowTestFolder folder(name);
    if (!folder.ok()) return 2;
    testing::InitGoogleTest(&argc, argv);
    std::optional<PrivateBus> bus;
    if (!testing::GTEST_FLAG(list_tests)) bus.emplace();
    if (bus && !bus->ok()) {
        std::fprintf(stderr, "dbus-daemon did not start\n");
        return 1;
    }
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

} // namespace kelp6::test
