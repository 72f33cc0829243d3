#pragma once
// Durations and sizes as the health configuration writes them: a number and a unit, in one
// string ("500ms", "10s", "5m", "1.5h"; "64MiB", "2GB"). A bare number has no unit and is
// refused, so a time-out can never be read in the wrong unit.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelp6::health {

using Millis = std::chrono::milliseconds;

// Units: ms, s, m, h, d. The result is rounded to whole milliseconds; nullopt with `why` set
// when the text is not a non-negative number followed by one of them.
std::optional<Millis> parseDuration(std::string_view text, std::string& why);

// Units: B; kB, MB, GB, TB (powers of 1000); KiB, MiB, GiB, TiB (powers of 1024).
std::optional<std::uint64_t> parseSize(std::string_view text, std::string& why);

// The shortest exact form for messages and output: "500ms", "10s", "5m", "2h".
std::string formatDuration(Millis d);
// Bytes in the largest binary unit that keeps one decimal: "512 MiB", "1.5 GiB".
std::string formatSize(double bytes);

} // namespace kelp6::health
