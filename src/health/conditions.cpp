/*
 * Reads the time since boot, and keeps an inhibit's end in a file as Unix seconds. writeInhibit()
 * writes one decimal line and readInhibit() parses that form, so the two must change together.
 */
#include "health/conditions.h"

#include "health/check.h"
#include "utils/state_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace kelp6::health {

std::optional<double> secondsSinceBoot(const std::string& procRoot) {
    std::string why;
    if (const auto text = readSmallFile(procRoot + "/uptime", why)) {
        char* end = nullptr;
        // strtod stops at the blank after the first figure: "350.25 1200.10" gives 350.25.
        const double s = std::strtod(text->c_str(), &end);
        if (end != text->c_str() && s >= 0) return s;
    }
    // The clock below tells of the real machine, so it must not stand in for another procRoot.
    if (procRoot != "/proc") return std::nullopt;
    timespec ts{};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return std::nullopt;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Inhibit readInhibit(const std::string& path, WallTime now) {
    Inhibit out;
    std::string why;
    const auto text = readSmallFile(path, why);
    if (!text) {
        // A missing file simply means no inhibit; any other failure is reported.
        if (errno != ENOENT) out.problem = why;
        return out;
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success.
    errno = 0;
    const long long t = std::strtoll(text->c_str(), &end, 10);
    // Only white space may follow the number: "1700000000\n" passes, "1700000000x" and an empty
    // file do not.
    if (end == text->c_str() || errno == ERANGE ||
        std::string_view(end).find_first_not_of(" \t\r\n") != std::string::npos) {
        out.problem = path + " holds no Unix time (write it with kelp6ctl inhibit --for)";
        return out;
    }
    out.until = t;
    // The end itself no longer counts: with t = 1000, second 999 holds and second 1000 does not.
    out.holds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() < t;
    return out;
}

std::string writeInhibit(const std::string& path, WallTime until) {
    const std::size_t slash = path.rfind('/');
    // Only the last directory level is created; a bare name or a file directly under "/" needs
    // none.
    if (slash != std::string::npos && slash > 0) {
        const std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return dir + ": " + std::strerror(errno);
    }
    const long long t =
        std::chrono::duration_cast<std::chrono::seconds>(until.time_since_epoch()).count();
    return writeFileDurably(path, std::to_string(t) + "\n");
}

std::string clearInhibit(const std::string& path) {
    // A file that is already gone counts as cleared.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return path + ": " + std::strerror(errno);
    return {};
}

} // namespace kelp6::health
