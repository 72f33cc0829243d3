#pragma once
// The health configuration: a TOML file with a [defaults] table, [[check]] tables and a
// [feeder] table of the feeder's own settings. Loading
// never throws: a file that cannot be read, is not TOML, has a key we do not know, a value of
// the wrong type or unit, or a check that makes no sense is refused as a whole, with one message
// "FILE:LINE:COLUMN: what is wrong".
#include "health/units.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelp6::health {

enum class CheckType { disk, memory, load, file, pidfile, unit, exec, temperature };
enum class Severity { critical, warning };

const char* typeName(CheckType t);
const char* severityName(Severity s);

inline constexpr const char* defaultInhibitFile = "/run/kelp6ctl/inhibit";
// Where the package installs the feeders' configuration.
inline constexpr const char* installedConfigFile = "/etc/kelp6ctl/health.toml";

// One check, with the defaults already applied.
struct CheckConfig {
    std::string name;
    CheckType type = CheckType::disk;
    Severity severity = Severity::critical;
    Millis interval{10'000};
    Millis timeout{5'000};
    int failAfter = 3;
    Millis startupGrace{300'000};

    std::string path;                 // disk, file, pidfile; temperature: the /sys file
    double limit = 0;                 // disk max_used, load max_per_core, temperature max
    std::uint64_t minAvailable = 0;   // memory, bytes
    Millis maxAge{0};                 // file
    std::string unit;                 // unit
    std::vector<std::string> command; // exec: program and arguments
    bool deviceTemperature = false;   // temperature: the KELP-6's own reading

    int line = 0, column = 0; // where its [[check]] starts; not part of what it is

    bool sameDefinition(const CheckConfig& o) const;
};

struct Config {
    // [feeder] keep_armed: a clean stop leaves the device armed, so that a feeder stopped for
    // good ends in a reset (a sleep still disarms it).
    bool keepArmed = false;
    std::string inhibitFile = defaultInhibitFile;
    std::vector<CheckConfig> checks;
};

// The largest configuration file read; a larger one is refused as a mistake.
inline constexpr std::size_t configCap = 256 * 1024;

struct LoadResult {
    std::optional<Config> config;
    std::string error; // "FILE:LINE:COLUMN: message" when config is empty
};

// Reads `path` as a regular file (never waiting on a FIFO or device there) of at most configCap
// bytes of UTF-8 text, and parses it. `text`, when given, gets what was read.
LoadResult loadConfig(const std::string& path, std::string* text = nullptr);
LoadResult parseConfig(std::string_view text, const std::string& sourceName);

} // namespace kelp6::health
