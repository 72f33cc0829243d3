/*
 * Picks a text by the letter that opens a report: fixed words for the event letters, a reading for
 * 'T', a list of records for 'L'. reportText() is the entry; it takes the letter off and hands the
 * rest on, and showStr() and showLog() bring the result into block form through displayBlock().
 * Reads of message bytes follow a length check, except in le32(), which leaves that to its caller.
 */
#include "utils/render.h"

#include "utils/local_time.h"

#include <algorithm>
#include <cstdio>

namespace kelp6 {
namespace {

constexpr const char* monthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// `b` must hold at least four bytes. Each byte is widened before its shift, since b[3] << 24 could
// overflow a signed int.
std::uint32_t le32(ByteView b) {
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

} // namespace

std::string eventName(std::uint8_t value) {
    if (value == 0) return "Reset";
    if (value == 1) return "Power";
    return "Unknown (" + std::to_string(value) + ")";
}

// The bytes AA 0B give 0x0BAA = 2986; less 2730 that is 256, so 25.6. The value is a signed int so
// that a reading under 2730 comes out negative.
std::optional<double> temperatureCelsius(ByteView msg) {
    if (msg.size() < 2) return std::nullopt;
    const int value = msg[0] | msg[1] << 8;
    return (value - 2730) / 10.0;
}

std::vector<logType> logRecords(ByteView msg) {
    std::vector<logType> logTable;
    logTable.reserve(10);
    for (ByteView row : chunkBy(msg, 5)) {
        // Twelve bytes come as pieces of 5, 5 and 2, and an empty message as one empty piece;
        // le32() and row[4] need all five bytes.
        if (row.size() < 5) continue;
        logType rec{le32(row), row[4]};
        if (rec.ts != 0) logTable.push_back(rec);
    }
    // Stable, so records with equal timestamps keep the order the device sent them in.
    std::stable_sort(logTable.begin(), logTable.end(),
                     [](const logType& a, const logType& b) { return a.ts < b.ts; });
    return logTable;
}

std::string displayTime(std::time_t t) {
    const std::tm tm = toLocalTime(t);
    std::string zone = tm.tm_zone ? tm.tm_zone : "";
    if (zone.empty()) {
        // An offset of -12600 seconds gives "-0330". The sign is taken off first, as the division
        // and remainder of a negative number would be negative too.
        long off = tm.tm_gmtoff;
        char sign = off < 0 ? '-' : '+';
        off = off < 0 ? -off : off;
        char buf[8];
        std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, off / 3600 % 100, off / 60 % 60);
        zone = buf;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d %s %02d %02d:%02d %s", tm.tm_mday, monthNames[tm.tm_mon],
                  tm.tm_year % 100, tm.tm_hour, tm.tm_min, zone.c_str());
    return buf;
}

std::string displayBlock(const std::vector<std::string>& lines) {
    std::string out;
    for (int k = 0; k < blockLines; ++k) {
        if (k > 0) out += '\n';
        if (static_cast<std::size_t>(k) < lines.size()) out += lines[k];
    }
    return out;
}

std::string showStr(std::string_view s, std::time_t now) {
    return displayBlock({displayTime(now) + ": " + std::string(s)});
}

std::optional<std::string> showTemp(ByteView msg, std::time_t now) {
    const std::optional<double> celsius = temperatureCelsius(msg);
    if (!celsius) return std::nullopt;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%5.1f C", *celsius);
    return showStr(buf, now);
}

std::time_t monthEarlier(std::time_t t) {
    std::tm tm = toLocalTime(t);
    // January leaves -1 here and 31 March becomes 31 February, so this relies on fromLocalTime()
    // to normalise the fields. The -1 in tm_isdst leaves it open whether summer time holds on the
    // new date.
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    return fromLocalTime(tm);
}

std::string showLog(ByteView msg) {
    const std::vector<logType> logTable = logRecords(msg);
    const std::size_t first = logTable.size() > blockLines ? logTable.size() - blockLines : 0;
    std::vector<std::string> lines;
    // The month is moved only after sorting, because the move can change the order: in a common
    // year 31 March becomes 3 March, but 1 April becomes 1 March. With 14 records `first` is 3, so
    // 3 to 13 are shown.
    for (std::size_t k = first; k < logTable.size(); ++k) {
        const logType& rec = logTable[k];
        lines.push_back(" " + displayTime(monthEarlier(rec.ts)) + ": " + eventName(rec.value));
    }
    return displayBlock(lines);
}

std::optional<std::string> reportText(ByteView payload, std::time_t at) {
    if (payload.empty()) return std::nullopt;
    const ByteView rest = payload.subspan(1);
    switch (payload[0]) {
    case 'E':
        return showStr("Reinit", at);
    case 'L':
        return showLog(rest);
    case 'P':
        return showStr("Power test", at);
    case 'R':
        return showStr("Reset test", at);
    case 'S':
        return showStr("Stop", at);
    case 'T':
        return showTemp(rest, at);
    default:
        return std::nullopt;
    }
}

std::vector<ByteView> chunkBy(ByteView items, std::size_t chunkSize) {
    std::vector<ByteView> pieces;
    // A size of 0 would never shorten `items` and the loop would not end. The pieces are views
    // into the caller's bytes, not copies.
    if (chunkSize == 0) return {items};
    while (items.size() > chunkSize) {
        pieces.push_back(items.first(chunkSize));
        items = items.subspan(chunkSize);
    }
    pieces.push_back(items);
    return pieces;
}

} // namespace kelp6
