#include "choose.h"

#include "core/ports.h"

#include <cstdio>

namespace kelp6::cli {

Exit chooseOnlyKelp6(std::string& port) {
    const Enumeration e = enumerateSerialPorts();
    if (!e.ok) {
        std::fprintf(stderr, "kelp6ctl: %s\n", enumerationError(e).c_str());
        return failure;
    }
    const std::vector<std::string> found = kelp6Ports(e);
    if (found.size() > 1) {
        std::fprintf(stderr, "kelp6ctl: more than one KELP-6 found; choose one with --port:\n");
        for (const std::string& n : found)
            std::fprintf(stderr, "  %s\n", n.c_str());
        return usage;
    }
    if (found.empty()) return noDevice;
    port = found.front();
    return ok;
}

} // namespace kelp6::cli
