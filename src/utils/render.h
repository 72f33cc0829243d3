#pragma once
// Turns the device's reports into the display block: exactly 11 lines joined by 10 line feeds.
// Every function takes the moments it shows as arguments, so nothing here reads the clock.
#include "utils/bytes.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelp6 {

inline constexpr int blockLines = 11;

// One event-log record.
struct logType {
    std::uint32_t ts = 0;   // Unix seconds as the device sent them; 0 marks an empty slot
    std::uint8_t value = 0; // 0 "Reset", 1 "Power"
};

// "07 Mar 21 14:05 CET": local day, English month, two-digit year, 24-hour time and the zone's
// abbreviation in force at `t` (its offset as +hhmm when the zone has no abbreviation).
std::string displayTime(std::time_t t);

// The display block with `lines` on top and empty lines below; lines past the 11th are dropped.
std::string displayBlock(const std::vector<std::string>& lines);

// "<display time of now>: <s>" as the first line of a block.
std::string showStr(std::string_view s, std::time_t now);

// Degrees Celsius of the 'T' payload after its letter (a 16-bit reading in tenths of a kelvin
// with 0 C at 2730, least significant byte first); nullopt when the reading is incomplete.
std::optional<double> temperatureCelsius(ByteView msg);

// The non-empty records of the 'L' payload after its letter, oldest first; an incomplete last
// record is ignored.
std::vector<logType> logRecords(ByteView msg);

// "Reset" for 0, "Power" for 1, "Unknown (n)" otherwise.
std::string eventName(std::uint8_t value);

// The temperature line from the 'T' payload after its letter: a 16-bit reading in tenths of a
// kelvin with 0 C at 2730, least significant byte first. Readings below 0 C are shown signed.
// nullopt when the payload is shorter than the two bytes of a reading.
std::optional<std::string> showTemp(ByteView msg, std::time_t now);

// The event log from the 'L' payload after its letter: 5-byte records, empty slots skipped,
// sorted on the raw timestamp, each shown one calendar month earlier. An incomplete last record
// is ignored; with more than 11 records the 11 newest are shown.
std::string showLog(ByteView msg);

// The block shown for a report (its payload, letter first) that arrived at `at`: the event
// line of 'E' 'P' 'R' 'S', the temperature of 'T', the log of 'L'. nullopt for anything else (the
// keep-alive answer 'U' shows as a blink) and for a temperature too short to read.
std::optional<std::string> reportText(ByteView payload, std::time_t at);

// Consecutive pieces of `chunkSize` bytes; the last piece holds the rest, even if empty.
std::vector<ByteView> chunkBy(ByteView items, std::size_t chunkSize);

// The moment `t` moved back one calendar month in local time; a day the earlier month lacks
// rolls over into the following month.
std::time_t monthEarlier(std::time_t t);

} // namespace kelp6
