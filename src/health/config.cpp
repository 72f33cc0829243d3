/*
 * Turns TOML text into a Config, or into one located error message. loadConfig reads the file and
 * checks that it is UTF-8, then parseConfig walks the root keys, fills the defaults and reads the
 * checks one by one, each starting as a copy of those defaults. The readers wrap a table in a
 * Fields object, whose getters return false on the first problem and set the shared error, so the
 * && chains stop there. onlyKnown has to come last in a reader, because it refuses keys that no
 * getter has asked for.
 */
#include "health/config.h"

#include "health/config_fields.h"
#include "utils/state_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace kelp6::health {
namespace {

// Ties a check type to its name in the file; readCheck searches by name, typeName by type. A new
// type needs a row here, a case in typeKeys and a mention in readCheck's error text.
struct TypeEntry {
    CheckType type;
    const char* name;
};
constexpr TypeEntry types[] = {
    {CheckType::disk, "disk"}, {CheckType::memory, "memory"},           {CheckType::load, "load"},
    {CheckType::file, "file"}, {CheckType::pidfile, "pidfile"},         {CheckType::unit, "unit"},
    {CheckType::exec, "exec"}, {CheckType::temperature, "temperature"},
};

bool validName(const std::string& n) {
    if (n.empty() || n.size() > 64) return false;
    // The cast is needed because isalnum is undefined for negative values, which the bytes of
    // non-ASCII text are where char is signed.
    for (char c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-')
            return false;
    return true;
}

// An absolute path under /sys with no "." or ".." step, so it cannot leave /sys.
bool underSys(const std::string& p) {
    if (p.rfind("/sys/", 0) != 0 || p.size() == 5) return false;
    std::istringstream steps(p.substr(5));
    // An empty step is refused as well: "/sys//x" leaves "/x" after the cut, whose first step is
    // empty.
    for (std::string step; std::getline(steps, step, '/');)
        if (step.empty() || step == "." || step == "..") return false;
    return true;
}

bool absolutePath(Fields& f, const char* key, std::string& out) {
    // require comes first because text accepts an absent key; without it a missing path would be
    // reported as one that is not absolute.
    if (!f.require(key) || !f.text(key, out)) return false;
    if (out.empty() || out[0] != '/') return f.fail(key, "must be an absolute path");
    return true;
}

// The keys that belong to the check's type; everything else was refused before or is refused
// after, as unknown.
bool typeKeys(Fields& f, CheckConfig& c) {
    switch (c.type) {
    case CheckType::disk:
        return absolutePath(f, "path", c.path) && f.require("max_used") &&
               f.number("max_used", c.limit, 0, 1);
    case CheckType::memory:
        return f.require("min_available") && f.size("min_available", c.minAvailable);
    case CheckType::load:
        return f.require("max_per_core") && f.number("max_per_core", c.limit, 0, 1e6);
    case CheckType::file:
        return absolutePath(f, "path", c.path) && f.require("max_age") &&
               f.duration("max_age", c.maxAge);
    case CheckType::pidfile:
        return absolutePath(f, "path", c.path);
    case CheckType::unit:
        if (!f.require("unit") || !f.text("unit", c.unit)) return false;
        if (c.unit.empty() || c.unit[0] == '-' ||
            c.unit.find_first_of(" \t\n\r/") != std::string::npos)
            return f.fail("unit", "not a unit name (e.g. \"nginx.service\")");
        return true;
    case CheckType::exec:
        if (!f.require("command") || !f.textList("command", c.command)) return false;
        if (c.command.empty() || c.command[0].empty())
            return f.fail("command", "must name a program (an array: program and arguments)");
        return true;
    case CheckType::temperature: {
        std::string source;
        if (!f.require("max") || !f.number("max", c.limit, -273, 1000)) return false;
        if (!f.require("source") || !f.text("source", source)) return false;
        // Text other than "device" has to be a /sys path; path stays empty for the device's own
        // reading.
        c.deviceTemperature = source == "device";
        if (!c.deviceTemperature && !underSys(source))
            return f.fail("source", "must be \"device\" or a file under /sys");
        if (!c.deviceTemperature) c.path = source;
        return true;
    }
    }
    return false;
}

// The keys a [[check]] shares with [defaults].
bool commonKeys(Fields& f, CheckConfig& c) {
    // An absent key leaves its field alone, so a check keeps the value copied from [defaults], and
    // [defaults] keeps the one built into CheckConfig. Of these keys, only startup_grace may be
    // zero.
    return f.duration("interval", c.interval) && f.duration("timeout", c.timeout) &&
           f.integer("fail_after", c.failAfter, 1, 1000) &&
           f.duration("startup_grace", c.startupGrace, true);
}

bool readCheck(const toml::table& t, const CheckConfig& defaults, const std::string& source,
               std::string& error, CheckConfig& c) {
    Fields f(t, source, error);
    // The copy must come before the getters, which overwrite just the keys present. With interval
    // = "30s" in [defaults] and timeout = "2s" in the check, the result has 30s and 2s.
    c = defaults;
    c.line = static_cast<int>(t.source().begin.line);
    c.column = static_cast<int>(t.source().begin.column);
    if (!f.require("name") || !f.text("name", c.name)) return false;
    if (!validName(c.name))
        return f.fail("name", "must be 1 to 64 of the characters A-Z a-z 0-9 _ . -");
    std::string type, severity = "critical";
    if (!f.require("type") || !f.text("type", type)) return false;
    bool known = false;
    for (const TypeEntry& e : types)
        if (type == e.name) c.type = e.type, known = true;
    if (!known)
        return f.fail("type",
                      "unknown type \"" + type +
                          "\" (disk, memory, load, file, pidfile, unit, exec, temperature)");
    if (!f.text("severity", severity)) return false;
    if (severity != "critical" && severity != "warning")
        return f.fail("severity", "must be \"critical\" or \"warning\"");
    c.severity = severity == "critical" ? Severity::critical : Severity::warning;
    if (t.contains("inhibit_file"))
        return f.fail("inhibit_file", "belongs in [defaults]: one inhibit file holds every check");
    // A key of another type, such as max_age in a disk check, is read by no getter here and ends
    // as unknown.
    return commonKeys(f, c) && typeKeys(f, c) &&
           f.onlyKnown({}, ("a check of type " + type).c_str());
}

bool readDefaults(const toml::table& t, const std::string& source, std::string& error,
                  CheckConfig& d, Config& config) {
    Fields f(t, source, error);
    if (!commonKeys(f, d) || !f.text("inhibit_file", config.inhibitFile)) return false;
    if (config.inhibitFile.empty() || config.inhibitFile[0] != '/')
        return f.fail("inhibit_file", "must be an absolute path");
    return f.onlyKnown({}, "[defaults]");
}

bool readFeeder(const toml::table& t, const std::string& source, std::string& error,
                Config& config) {
    Fields f(t, source, error);
    return f.flag("keep_armed", config.keepArmed) && f.onlyKnown({}, "[feeder]");
}

} // namespace

const char* typeName(CheckType t) {
    for (const TypeEntry& e : types)
        if (e.type == t) return e.name;
    return "?";
}

const char* severityName(Severity s) {
    return s == Severity::critical ? "critical" : "warning";
}

// Compares the values with the defaults applied, so a changed default alters a check that relies
// on it, while moving a check within the file does not. A new field that shapes a check has to be
// added here by hand.
bool CheckConfig::sameDefinition(const CheckConfig& o) const {
    return name == o.name && type == o.type && severity == o.severity && interval == o.interval &&
           timeout == o.timeout && failAfter == o.failAfter && startupGrace == o.startupGrace &&
           path == o.path && limit == o.limit && minAvailable == o.minAvailable &&
           maxAge == o.maxAge && unit == o.unit && command == o.command &&
           deviceTemperature == o.deviceTemperature;
}

LoadResult parseConfig(std::string_view text, const std::string& sourceName) {
    LoadResult out;
    toml::parse_result parsed = toml::parse(text, sourceName);
    if (!parsed) {
        out.error = located(sourceName, parsed.error().source().begin,
                            std::string(parsed.error().description()));
        return out;
    }
    const toml::table& root = parsed.table();
    Config config;
    CheckConfig defaults;
    for (auto&& [key, node] : root) {
        const std::string_view k = key.str();
        if (k == "defaults" && node.is_table()) {
            if (!readDefaults(*node.as_table(), sourceName, out.error, defaults, config))
                return out;
        } else if (k == "feeder" && node.is_table()) {
            if (!readFeeder(*node.as_table(), sourceName, out.error, config)) return out;
        } else if (k != "check" || !node.is_array_of_tables()) {
            const char* what = k == "defaults" ? "must be a table: [defaults]"
                               : k == "feeder" ? "must be a table: [feeder]"
                               : k == "check"
                                   ? "must be tables: [[check]]"
                                   : "unknown key (use [defaults], [feeder] and [[check]])";
            out.error =
                located(sourceName, key.source().begin, "\"" + std::string(k) + "\" " + what);
            return out;
        }
    }
    std::set<std::string> names;
    // Read after the loop, so the defaults are complete wherever [defaults] stands in the file.
    // The loop let "check" through only as an array of tables, so as_table() is not null here.
    // Without a "check" key the list stays empty and the configuration is still accepted.
    if (const toml::array* checks = root["check"].as_array()) {
        for (const toml::node& n : *checks) {
            CheckConfig c;
            if (!readCheck(*n.as_table(), defaults, sourceName, out.error, c)) return out;
            if (!names.insert(c.name).second) {
                out.error = located(sourceName, n.as_table()->get("name")->source().begin,
                                    "name: a second check named \"" + c.name + "\"");
                return out;
            }
            config.checks.push_back(std::move(c));
        }
    }
    // Set only here, after everything was accepted; the earlier returns leave config empty.
    out.config = std::move(config);
    return out;
}

LoadResult loadConfig(const std::string& path, std::string* read) {
    std::string why;
    const auto text = readFileSafely(path, why, {configCap, false});
    // Cuts the path and two more characters off the front of why, as the message already starts
    // with the path; this relies on readFileSafely beginning why that way.
    if (!text) return {std::nullopt, path + ": cannot read: " + why.substr(path.size() + 2)};
    if (const std::size_t bad = utf8Fault(*text); bad != std::string_view::npos) {
        const std::string_view before(text->data(), bad);
        const auto line = std::count(before.begin(), before.end(), '\n') + 1;
        const auto column = bad - (before.rfind('\n') + 1) + 1; // npos + 1 wraps to 0
        return {std::nullopt, path + ":" + std::to_string(line) + ":" + std::to_string(column) +
                                  ": not UTF-8 text (a binary file?)"};
    }
    // Handed over before parsing, so the caller has the text even when the configuration is
    // refused.
    if (read) *read = *text;
    return parseConfig(*text, path);
}

} // namespace kelp6::health
