#pragma once
// For tests and benchmarks: a look inside a Link.
#include "core/link.h"

namespace kelp6 {

struct LinkProbe {
    // Sessions whose threads have not all been joined yet (the current one included).
    static std::size_t sessionsAlive(Link& link) {
        std::lock_guard lock(link.m_);
        link.reapLocked();
        return link.sessions_.size();
    }
};

} // namespace kelp6
