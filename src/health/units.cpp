/*
 * Turns text such as "1.5h" or "64MiB" into whole numbers and numbers back into text. Each parser
 * hands its own unit table to parseWith, which splits the text, looks the unit up by exact,
 * case-sensitive match and either returns the scaled value or fills `why`. The parsers then check
 * an upper bound before they round, because the scaled double can exceed what the integer result
 * holds. The formatters do not use these tables.
 */
#include "health/units.h"

#include "utils/round.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kelp6::health {
namespace {

struct Unit {
    std::string_view name;
    double factor;
};

// Splits "12.5ms" into 12.5 and "ms". False when there is no number, or a sign.
bool splitNumber(std::string_view text, double& number, std::string_view& unit) {
    // Takes digits and at most one dot, and whatever follows is the unit: "1e3s" gives 1 and
    // "e3s", which parseWith then refuses as unknown. A lone "." has no digit and fails.
    std::size_t i = 0;
    bool digits = false, dot = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && !dot) {
            dot = true;
        } else {
            break;
        }
    }
    if (!digits) return false;
    // strtod needs a terminated string, which a string_view does not promise, hence the copy.
    number = std::strtod(std::string(text.substr(0, i)).c_str(), nullptr);
    unit = text.substr(i);
    // A very long run of digits overflows to infinity and is refused here.
    return std::isfinite(number);
}

template <std::size_t N>
std::optional<double> parseWith(std::string_view text, const Unit (&units)[N], const char* kind,
                                const char* example, std::string& why) {
    double number = 0;
    std::string_view unit;
    if (!splitNumber(text, number, unit)) {
        why = std::string("not a ") + kind + " (a number and a unit, e.g. \"" + example + "\")";
        return std::nullopt;
    }
    if (unit.empty()) {
        why = std::string(kind) + " without a unit (e.g. \"" + example + "\")";
        return std::nullopt;
    }
    for (const Unit& u : units)
        if (u.name == unit) return number * u.factor;
    std::string names;
    for (const Unit& u : units)
        names += (names.empty() ? "" : ", ") + std::string(u.name);
    why = "unknown unit \"" + std::string(unit) + "\" (use " + names + ")";
    return std::nullopt;
}

} // namespace

std::optional<Millis> parseDuration(std::string_view text, std::string& why) {
    static const Unit units[] = {{"ms", 1}, {"s", 1e3}, {"m", 60e3}, {"h", 3600e3}, {"d", 86400e3}};
    const auto ms = parseWith(text, units, "duration", "10s", why);
    if (!ms) return std::nullopt;
    // Deadlines are kept in nanoseconds of the steady clock: a year keeps them far from its end.
    if (*ms > 365 * 86400e3) {
        why = "duration too long (at most 365d)";
        return std::nullopt;
    }
    return Millis(static_cast<Millis::rep>(roundHalfAway(*ms)));
}

std::optional<std::uint64_t> parseSize(std::string_view text, std::string& why) {
    static const Unit units[] = {{"B", 1},        {"kB", 1e3},     {"MB", 1e6},
                                 {"GB", 1e9},     {"TB", 1e12},    {"KiB", 1024.0},
                                 {"MiB", 0x1p20}, {"GiB", 0x1p30}, {"TiB", 0x1p40}};
    const auto bytes = parseWith(text, units, "size", "64MiB", why);
    if (!bytes) return std::nullopt;
    // Keeps the value well inside 64 bits, so the cast below is defined.
    if (*bytes > 0x1p62) {
        why = "size too large";
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(roundHalfAway(*bytes));
}

std::string formatDuration(Millis d) {
    const long long ms = d.count();
    struct Step {
        long long size;
        const char* name;
    } steps[] = {{86400000, "d"}, {3600000, "h"}, {60000, "m"}, {1000, "s"}};
    // Goes from the largest unit down and takes the first that divides evenly: 90000 ms is no
    // whole number of minutes, so it becomes "90s". Zero would divide by every unit, so it is left
    // out and becomes "0ms".
    for (const Step& s : steps)
        if (ms != 0 && ms % s.size == 0) return std::to_string(ms / s.size) + s.name;
    return std::to_string(ms) + "ms";
}

std::string formatSize(double bytes) {
    const char* names[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int i = 0;
    while (i < 4 && std::fabs(bytes) >= 1024) {
        bytes /= 1024;
        ++i;
    }
    char buf[32];
    // Drops the decimal when it would print as .0: 1536 bytes give "1.5 KiB", 2048 give "2 KiB".
    if (i == 0 || std::fabs(bytes - roundHalfAway(bytes)) < 0.05)
        std::snprintf(buf, sizeof buf, "%.0f %s", bytes, names[i]);
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", bytes, names[i]);
    return buf;
}

} // namespace kelp6::health
