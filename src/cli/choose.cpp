/*
 * Settles the one port a verb will open, or prints why there is none and returns the exit status
 * to end with. A port given by name skips the search altogether; otherwise the enumerated ports
 * are matched by serial number.
 */
#include "choose.h"

#include "core/device.h"

#include <cstdio>

namespace kelp6::cli {

Exit choosePort(const std::string& port, const std::string& serial, std::string& chosen) {
    // Taken as it stands: whether it exists or is a KELP-6 is not checked here.
    if (!port.empty()) {
        chosen = port;
        return ok;
    }
    const Enumeration e = enumerateSerialPorts();
    if (!e.ok) {
        std::fprintf(stderr, "kelp6ctl: %s\n", enumerationError(e).c_str());
        return failure;
    }
    const Located at = locate(DeviceId{serial, {}}, e);
    if (!at.several.empty()) {
        std::fprintf(stderr, "kelp6ctl: more than one KELP-6 found; choose one with --serial "
                             "or --port:\n");
        for (const PortInfo& p : at.several)
            std::fprintf(stderr, "  %s\t%s\n", p.name.c_str(), p.serial.c_str());
        return usage;
    }
    if (at.name.empty()) {
        if (serial.empty())
            std::fprintf(stderr, "kelp6ctl: no KELP-6 found\n");
        else
            std::fprintf(stderr, "kelp6ctl: no KELP-6 with serial number %s found\n",
                         serial.c_str());
        return noDevice;
    }
    chosen = at.name;
    return ok;
}

} // namespace kelp6::cli
