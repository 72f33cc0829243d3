// Widget tests run headless with their preferences in a temporary folder, and never reach the
// machine's system bus (its feeders, its logind): those that need a bus start one of their own.
#include "window_test_env.h"

#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    const kelp6::test::WindowTestFolder folder("kelp6-window-test");
    if (!folder.ok()) return 2;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kelp6-tests-use-their-own-bus", 1);
    testing::InitGoogleTest(&argc, argv);
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
