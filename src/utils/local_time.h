#pragma once
// Local time conversions behind one lock. glibc's localtime_r, mktime and strftime share the
// time zone state, and mktime frees and reloads it at every call (with TZ unset); glibc guards
// that with a lock of its own that the thread sanitizer cannot see. Taking ours around every
// conversion orders them for it too, at no cost worth counting (a few per log line or report).
#include <ctime>
#include <mutex>

namespace kelp6 {

inline std::mutex& localTimeLock() {
    static std::mutex m;
    return m;
}

// localtime_r under the lock.
inline std::tm toLocalTime(std::time_t t) {
    std::tm tm{};
    const std::lock_guard lock(localTimeLock());
    localtime_r(&t, &tm);
    return tm;
}

// mktime under the lock.
inline std::time_t fromLocalTime(std::tm tm) {
    const std::lock_guard lock(localTimeLock());
    return std::mktime(&tm);
}

} // namespace kelp6
