/*
 * Turns a check's configured type into the object that measures it, and gives the checks their
 * shared helpers for verdict names, files, paths and numbers.
 */
#include "health/check.h"

#include "utils/state_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kelp6::health {

const char* verdictName(Verdict v) {
    switch (v) {
    case Verdict::healthy:
        return "healthy";
    case Verdict::warning:
        return "warning";
    case Verdict::failed:
        return "failed";
    case Verdict::unknown:
        return "unknown";
    }
    // Reached only by a value outside the enum, which then reads as a failure, not as healthy.
    return "failed";
}

std::unique_ptr<Check> makeCheck(const CheckConfig& c, const Environment& env) {
    switch (c.type) {
    case CheckType::disk:
        return makeDiskCheck(c);
    case CheckType::memory:
        return makeMemoryCheck(c, env);
    case CheckType::load:
        return makeLoadCheck(c, env);
    case CheckType::file:
        return makeFileCheck(c, env);
    case CheckType::pidfile:
        return makePidfileCheck(c, env);
    case CheckType::unit:
        return makeUnitCheck(c, env);
    case CheckType::exec:
        return makeExecCheck(c);
    case CheckType::temperature:
        return makeTemperatureCheck(c, env);
    }
    // Only a type that matches no case gets here, and the result is a null pointer.
    return nullptr;
}

std::optional<std::string> readSmallFile(const std::string& path, std::string& why) {
    return readFileSafely(path, why);
}

std::string underRoot(const std::string& root, const char* realRoot, const std::string& path) {
    const std::string real = realRoot;
    // With root "/tmp/r" and realRoot "/proc", "/proc/12/stat" becomes "/tmp/r/12/stat", while
    // "/etc/x" stays as it is.
    if (root == real || path.rfind(real, 0) != 0) return path;
    return root + path.substr(real.size());
}

std::string fixed(double v, int digits) {
    // snprintf cuts a longer result to 63 characters; 3.14159 with 2 digits gives "3.14".
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

} // namespace kelp6::health
