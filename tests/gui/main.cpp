// Widget tests run headless with their preferences in a temporary folder, and never reach the
// machine's system bus (its feeders, its logind): those that need a bus start one of their own.
#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    char dir[] = "/tmp/kelp6-window-test-XXXXXX";
    if (!::mkdtemp(dir)) return 2;
    ::setenv("XDG_CONFIG_HOME", dir, 1);
    ::setenv("XDG_RUNTIME_DIR", dir, 0);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kelp6-tests-use-their-own-bus", 1);
    testing::InitGoogleTest(&argc, argv);
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    int status = 0;
    {
        QApplication app(argc, argv);
        status = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
