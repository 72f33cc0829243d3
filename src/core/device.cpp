/*
 * Matches a remembered device against a snapshot of the ports. identify() pairs a port name with
 * the serial number listed for it; locate() looks for that serial number under any name first, and
 * falls back on the old name only when mayBe() finds nothing against it.
 */
#include "core/device.h"

#include <unistd.h>

namespace kelp6 {

DeviceId identify(const std::string& name, const Enumeration& e) {
    DeviceId id{{}, name};
    // The serial number stays empty when the enumeration failed or lists no KELP-6 under this
    // name; locate() then has only the name to go by.
    if (const PortInfo* p = e.ok ? findPort(e.ports, name) : nullptr; p && isKelp6(*p))
        id.serial = p->serial;
    return id;
}

namespace {

bool mayBe(const DeviceId& want, const Enumeration& e) {
    if (::access(want.name.c_str(), F_OK) != 0) return false;
    const PortInfo* p = e.ok ? findPort(e.ports, want.name) : nullptr;
    if (!p || !p->usb) return true; // not known as a USB device: taken by its name
    if (!isKelp6(*p)) return false; // another kind of device took the name
    return want.serial.empty() || p->serial == want.serial; // another KELP-6 took it
}

} // namespace

Located locate(const DeviceId& want, const Enumeration& e) {
    Located at;
    if (want.empty()) {
        for (const PortInfo& p : e.ports)
            if (isKelp6(p)) at.several.push_back(p);
        // One match gives its name and an empty list; two give no name and both ports, so the
        // caller can tell "several" from "none".
        if (at.several.size() == 1) {
            at.name = at.several.front().name;
            at.several.clear();
        }
        return at;
    }
    if (!want.serial.empty())
        for (const PortInfo& p : e.ports)
            if (isKelp6(p) && p.serial == want.serial) {
                at.name = p.name;
                return at;
            }
    if (!want.name.empty() && mayBe(want, e)) at.name = want.name;
    return at;
}

std::string describe(const DeviceId& id) {
    if (!id.serial.empty()) return "KELP-6 " + id.serial;
    if (!id.name.empty()) return "KELP-6 at " + id.name;
    return "a KELP-6";
}

} // namespace kelp6
