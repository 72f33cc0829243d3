#include "residency.h"

#include "utils/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <vector>

namespace kelp6::service {

// What a bus client can make the feeder hold must never starve its own work. Descriptors: the
// soft limit is raised to the hard one, so the feeding, the health checks and systemd's
// notifications never run short. Memory: a large message is held in a mapping of its own and
// given back whole when freed; glibc would otherwise raise that threshold after the first such
// free, and the next large messages would stay in its heap for good.
void holdOwnResources() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

// Keeps the feeder's code in memory: under memory pressure, or with a disk that hangs, a
// keep-alive must never wait for its code to be read back in. Pages are locked as they are first
// used, not the whole of every library, and only in the mappings made so far: the stacks and
// allocator arenas of threads started later are not, so a limit on locked memory can never make
// them fail. Without the right (an unprivileged user outside the unit) the feeder runs all the
// same. True when locked.
bool lockMemory() {
    if (::mlockall(MCL_CURRENT | MCL_ONFAULT) == 0) return true;
    logPriorityLine(Priority::notice, std::string("Cannot lock the feeder's code in memory (") +
                                          std::strerror(errno) +
                                          "): under memory pressure a keep-alive may wait for it "
                                          "to be read back in");
    return false;
}

// The code of the start (the command line's and the configuration's parsers, the libraries'
// set-up) runs once: it leaves the resident set before the feeder starts its link and its bus,
// and what the feeding goes on using comes back as it is used, locked again when it was. Only
// mappings that are unchanged copies of their files are dropped: one with pages of its own (text
// relocations, a debugger's breakpoints) is left as it is.
void dropStartupCode(bool relock) {
    std::FILE* smaps = std::fopen("/proc/self/smaps", "re");
    if (!smaps) return;
    struct Mapping {
        unsigned long from = 0, to = 0;
        bool code = false; // a file's code, not written to
        bool own = false;  // with pages of its own
    };
    std::vector<Mapping> mappings;
    char line[4096];
    while (std::fgets(line, sizeof line, smaps)) {
        unsigned long from = 0, to = 0, offset = 0, inode = 0, anonymous = 0;
        char perms[5] = {}, dev[16] = {};
        if (std::sscanf(line, "%lx-%lx %4s %lx %15s %lu", &from, &to, perms, &offset, dev,
                        &inode) == 6) {
            mappings.push_back({from, to, std::strcmp(perms, "r-xp") == 0 && inode != 0, false});
        } else if (std::sscanf(line, "Anonymous: %lu kB", &anonymous) == 1 && anonymous > 0 &&
                   !mappings.empty()) {
            mappings.back().own = true;
        }
    }
    std::fclose(smaps);
    bool relockFailed = false;
    for (const Mapping& m : mappings) {
        if (!m.code || m.own) continue;
        void* at = reinterpret_cast<void*>(m.from);
        const std::size_t length = m.to - m.from;
        if (relock) ::munlock(at, length);
        ::madvise(at, length, MADV_DONTNEED);
        if (relock && ::mlock2(at, length, MLOCK_ONFAULT) != 0) relockFailed = true;
    }
    if (relockFailed)
        logPriorityLine(Priority::notice, std::string("Cannot lock the feeder's code in memory "
                                                      "again after its start (") +
                                              std::strerror(errno) + ")");
}

} // namespace kelp6::service
