#pragma once
// Which KELP-6 a link means, and where that device is now. A device is known by its USB serial
// number, under whatever port name it has; its port name is the fallback for a device that
// reports no serial number, or a port that is not a USB device at all (a pseudo-terminal).
#include "core/ports.h"

#include <string>
#include <vector>

namespace kelp6 {

struct DeviceId {
    std::string serial; // USB serial number; empty when unknown or the device reports none
    std::string name;   // the port name it was opened by; empty with a serial number alone
    bool empty() const { return serial.empty() && name.empty(); }
    bool operator==(const DeviceId&) const = default;
};

// The device behind `name`, as the enumeration knows it.
DeviceId identify(const std::string& name, const Enumeration& e);

struct Located {
    std::string name; // where to open it; empty when it is not there
    // With an empty DeviceId (any KELP-6), the KELP-6 ports found when there are several.
    std::vector<PortInfo> several;
};

// Where `want` is now:
// - its serial number, on a KELP-6 port under any name;
// - else its name, if that port exists and may be it: a KELP-6 with no other serial number, or
//   a port the enumeration does not know as a USB device (a pseudo-terminal, a link to one);
// - an empty `want` means the only KELP-6 attached.
Located locate(const DeviceId& want, const Enumeration& e);

// "KELP-6 <serial>", "KELP-6 at <name>", or "a KELP-6" for an empty id: for log lines.
std::string describe(const DeviceId& id);

} // namespace kelp6
