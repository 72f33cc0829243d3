#pragma once
// Finding the ports of attached KELP-6 devices.
#include <functional>
#include <string>
#include <vector>

namespace kelp6 {

struct PortInfo {
    std::string name; // device path, as connect() opens it
    bool usb = false;
    std::string vid; // four upper-case hex digits, "0000" when unreadable
    std::string pid;
    std::string serial{}; // USB serial number; empty when the device reports none
};

struct Enumeration {
    bool ok = true;
    std::string cause; // why the enumeration failed, when known
    std::vector<PortInfo> ports;
};

using Enumerator = std::function<Enumeration()>;

inline constexpr const char* deviceVid = "0483";
inline constexpr const char* devicePid = "A26A";

// Lists the system's serial ports through libserialport.
Enumeration enumerateSerialPorts();

// A USB port with the KELP-6's vendor and product IDs.
bool isKelp6(const PortInfo& p);
// The names of the KELP-6 ports, in enumeration order.
std::vector<std::string> kelp6Ports(const Enumeration& e);
// "Error while enumerating serial ports", with ": <cause>" when the cause is known.
std::string enumerationError(const Enumeration& e);

// Prints "Found port: <name>" for every port (or "No serial ports found!") and returns the
// names of the KELP-6 ports in enumeration order.
std::vector<std::string> listPorts(const Enumeration& e);
// listPorts() of a fresh enumeration. A failed enumeration is fatal: it logs
// "Error while enumerating serial ports[: cause]" and exits with status 1.
std::vector<std::string> scan(const Enumerator& enumerate = enumerateSerialPorts);

// The entry for `name` in `ports`, matched by path or, for a symbolic link such as
// /dev/serial/by-id/..., by the device it points at; nullptr when it is not listed.
const PortInfo* findPort(const std::vector<PortInfo>& ports, const std::string& name);

} // namespace kelp6
