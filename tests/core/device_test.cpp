// Telling a KELP-6 by its identity in an enumeration the test makes up: two devices, names that
// moved, a device that took another's name.
#include "core/device.h"
#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>

using namespace kelp6;

namespace {

// Port names that exist: files in a temporary folder (a name is taken only if it exists).
struct Ports {
    // The files are empty, since a name counts here by existing. ttyACM9 is left out on purpose: a
    // case below asks for it as a name that is not there.
    Ports() {
        for (const char* n : {"ttyACM0", "ttyACM1", "ttyUSB0", "pts3"})
            std::ofstream(dir.path + "/" + n);
    }
    std::string operator()(const char* name) const { return dir.path + "/" + name; }
    test::TempDir dir;
};

// Carries the two USB ids the code under test looks for, so the entry counts as a KELP-6. An empty
// serial stands for a device that reports none.
PortInfo kelp6Port(const std::string& name, const std::string& serial) {
    return {name, true, deviceVid, devicePid, serial};
}

} // namespace

// The wanted id is {serial, name}, and either may be empty. A known serial outranks the name: with
// "A" wanted at ttyACM0, a "B" found there is refused, while "A" listed at ttyACM1 is taken.
TEST(Device, IsFoundByItsSerialNumberThenByAName) {
    const Ports at;
    const PortInfo ftdi{at("ttyUSB0"), true, "0403", "6001", "FT1"};
    struct Case {
        const char* what;
        DeviceId want;
        std::vector<PortInfo> ports;
        std::string found;
    } cases[] = {
        {"renumbered: the serial number under its new name",
         {"A", at("ttyACM0")},
         {kelp6Port(at("ttyACM0"), "B"), kelp6Port(at("ttyACM1"), "A")},
         at("ttyACM1")},
        {"another KELP-6 took the name: not it",
         {"A", at("ttyACM0")},
         {kelp6Port(at("ttyACM0"), "B")},
         ""},
        {"a KELP-6 without a serial number took the name: not it",
         {"A", at("ttyACM0")},
         {kelp6Port(at("ttyACM0"), "")},
         ""},
        {"another kind of device took the name: not it", {"", at("ttyUSB0")}, {ftdi}, ""},
        {"a device without a serial number: by its name",
         {"", at("ttyACM0")},
         {kelp6Port(at("ttyACM0"), "")},
         at("ttyACM0")},
        {"a port not known as USB (a pseudo-terminal): by its name",
         {"A", at("pts3")},
         {kelp6Port(at("ttyACM0"), "B")},
         at("pts3")},
        {"a name that does not exist", {"", at("ttyACM9")}, {}, ""},
        {"the serial number alone",
         {"A", ""},
         {ftdi, kelp6Port(at("ttyACM1"), "A")},
         at("ttyACM1")},
        {"any KELP-6: the only one", {}, {ftdi, kelp6Port(at("ttyACM1"), "A")}, at("ttyACM1")},
    };
    for (const Case& c : cases) {
        const Located l = locate(c.want, Enumeration{true, {}, c.ports});
        EXPECT_EQ(l.name, c.found) << c.what;
        // No case here leaves a choice between two devices, so the list of candidates stays empty
        // even where nothing is found.
        EXPECT_TRUE(l.several.empty()) << c.what;
    }
}

// An empty id accepts any KELP-6, but with two present a pick would be a guess, so the name stays
// empty and both candidates come back in enumeration order.
TEST(Device, AnyOfSeveralIsNoneAndNamesThem) {
    const Located l = locate(
        {},
        Enumeration{true, {}, {kelp6Port("/dev/ttyACM0", "A"), kelp6Port("/dev/ttyACM1", "B")}});
    EXPECT_EQ(l.name, "");
    ASSERT_EQ(l.several.size(), 2u);
    EXPECT_EQ(l.several[1].serial, "B");
    EXPECT_EQ(locate({}, Enumeration{}).name, "") << "none at all";
}

TEST(Device, WithoutAnEnumerationANameStillServes) {
    const Ports at;
    const Enumeration failed{false, "gone", {}};
    // With no list to check against, serial "A" cannot be confirmed or denied, and the existing
    // name is accepted. The next line has a serial alone, which leaves nothing to go by.
    EXPECT_EQ(locate({"A", at("ttyACM0")}, failed).name, at("ttyACM0"));
    EXPECT_EQ(locate({"A", ""}, failed).name, "");
    // identify goes the other way, from a name to an id. The serial is filled in from the
    // enumeration, so a failed one yields the name alone.
    EXPECT_EQ(identify(at("ttyACM0"), failed), (DeviceId{"", at("ttyACM0")}));
    EXPECT_EQ(identify(at("ttyACM0"), Enumeration{true, {}, {kelp6Port(at("ttyACM0"), "A")}}),
              (DeviceId{"A", at("ttyACM0")}));
}
