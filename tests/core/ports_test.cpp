/*
 * Feeds scan made-up enumerations through a callback and checks both of its results: the port
 * names it returns and the text it prints. Listing and choosing are separate, so a port that is
 * not the device is still printed. A failed enumeration ends the process, which is why those cases
 * run as death tests.
 */
#include "core/ports.h"
#include "support/capture.h"

#include <gtest/gtest.h>

using namespace kelp6;

namespace {

// The lambda holds its own copy of the list, so it outlives the argument and can be called more
// than once.
Enumerator listOf(std::vector<PortInfo> ports) {
    return [ports] { return Enumeration{true, {}, ports}; };
}

} // namespace

TEST(Scan, KeepsUsbPortsOfTheDeviceInEnumerationOrder) {
    struct Case {
        const char* name;
        std::vector<PortInfo> ports;
        std::vector<std::string> want;
    } cases[] = {
        {"matching", {{"/dev/ttyACM0", true, "0483", "A26A"}}, {"/dev/ttyACM0"}},
        {"other product", {{"/dev/ttyACM0", true, "0483", "5740"}}, {}},
        {"not usb",
         {{"/dev/ttyS0", false, "0483", "A26A"}, {"/dev/ttyACM9", false, "0000", "0000"}},
         {}},
        {"lower-case hex is not the device", {{"/dev/ttyACM0", true, "0483", "a26a"}}, {}},
        {"several, in order",
         {{"/dev/ttyACM3", true, "0483", "A26A"},
          {"/dev/ttyUSB0", true, "1A86", "7523"},
          {"/dev/ttyACM1", true, "0483", "A26A"}},
         {"/dev/ttyACM3", "/dev/ttyACM1"}},
        {"unreadable ids", {{"/dev/ttyACM0", true, "0000", "0000"}}, {}},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case keeps one case's lines out of the next.
        test::FdCapture out(1);
        EXPECT_EQ(scan(listOf(c.ports)), c.want) << c.name;
        std::vector<std::string> found;
        for (const PortInfo& p : c.ports)
            found.push_back("Found port: " + p.name);
        // For "several, in order" that means three printed lines against two returned names.
        EXPECT_EQ(out.lines(), found) << c.name << ": every port is listed";
    }
}

TEST(Scan, NoPortsAtAll) {
    test::FdCapture out(1);
    EXPECT_TRUE(scan(listOf({})).empty());
    EXPECT_EQ(out.text(), "No serial ports found!\n");
}

TEST(ScanDeathTest, EnumerationFailureLogsAndExitsWithOne) {
    EXPECT_EXIT(scan([] {
                    return Enumeration{false, "Permission denied", {}};
                }),
                testing::ExitedWithCode(1),
                "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Error while enumerating serial ports: "
                "Permission denied");
    // Without a cause the message must end right after "ports": the newline in the pattern rejects
    // a dangling colon.
    EXPECT_EXIT(scan([] {
                    return Enumeration{false, "", {}};
                }),
                testing::ExitedWithCode(1), "[0-9:]{8} Error while enumerating serial ports\n");
}

// Which ports exist depends on the machine, so success alone is checked, and an empty list passes.
TEST(Scan, RealEnumerationDoesNotFail) {
    Enumeration e = enumerateSerialPorts();
    EXPECT_TRUE(e.ok) << e.cause;
}
