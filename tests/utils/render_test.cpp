/*
 * Checks the text made from a device's reports: times in the local zone, temperatures, log records
 * and the padding to eleven lines. Each expected string depends on the zone, so the tests set one
 * with Zone, build moments in UTC with utc() and pack log records into bytes with logPayload()
 * before they call the renderer. Zone changes TZ for the whole process, so it must not be used
 * while another thread converts times. The last test covers such conversions running side by side.
 */
#include "utils/log.h"
#include "utils/render.h"

#include <atomic>
#include <ctime>
#include <gtest/gtest.h>
#include <thread>

using namespace kelp6;

namespace {

// Sets the local time zone for the lifetime of the object.
class Zone {
  public:
    explicit Zone(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        // Copied, because the setenv below may invalidate the pointer that getenv returned.
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library keeps its own zone state, so restoring the variable alone would not be
        // enough.
        tzset();
    }

  private:
    bool had_ = false;
    std::string old_;
};

// Seconds since the epoch for a UTC date, whatever zone is in force: timegm ignores TZ, where
// mktime would apply it. Month and day count from 1, as written in a date.
std::time_t utc(int y, int mon, int d, int h, int mi, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

std::string block(const std::vector<std::string>& lines) {
    return displayBlock(lines);
}

// Packs records as the device sends them: five bytes each, the timestamp with its low byte first,
// then the value. {300, 1} becomes 2C 01 00 00 01.
Bytes logPayload(const std::vector<logType>& recs) {
    Bytes out;
    for (const auto& r : recs) {
        for (int k = 0; k < 4; ++k)
            out.push_back(static_cast<std::uint8_t>(r.ts >> 8 * k));
        out.push_back(r.value);
    }
    return out;
}

} // namespace

// The offset is the one of the moment shown, not of today: 13:05 UTC in March is 14:05 CET, while
// 12:00 UTC in July is 14:00 CEST. Zones without a lettered abbreviation show their offset, as +04
// for Dubai.
TEST(DisplayTime, UsesTheZoneAbbreviationInForceAtThatMoment) {
    struct Case {
        const char* tz;
        std::time_t t;
        const char* want;
    } cases[] = {
        {"Europe/Berlin", utc(2021, 3, 7, 13, 5), "07 Mar 21 14:05 CET"},
        {"Europe/Berlin", utc(2021, 7, 1, 12, 0), "01 Jul 21 14:00 CEST"},
        {"America/New_York", utc(2021, 1, 15, 17, 30), "15 Jan 21 12:30 EST"},
        {"America/New_York", utc(2009, 8, 3, 4, 9), "03 Aug 09 00:09 EDT"},
        {"UTC", utc(2000, 12, 31, 23, 59, 59), "31 Dec 00 23:59 UTC"},
        {"Asia/Dubai", utc(2021, 3, 7, 10, 5), "07 Mar 21 14:05 +04"},
        {"America/Sao_Paulo", utc(2023, 6, 1, 15, 0), "01 Jun 23 12:00 -03"},
    };
    for (const Case& c : cases) {
        Zone zone(c.tz);
        EXPECT_EQ(displayTime(c.t), c.want) << c.tz;
    }
}

TEST(ShowStr, PutsTheTimeAndTextOnTheFirstOfElevenLines) {
    Zone zone("Europe/Berlin");
    const std::string got = showStr("Stop", utc(2021, 3, 7, 13, 5));
    // Ten line feeds separate eleven lines, so the block has its full height even with one line of
    // text.
    EXPECT_EQ(got, "07 Mar 21 14:05 CET: Stop" + std::string(10, '\n'));
}

// The first byte selects the text and the rest is its data. For T, 94 0B is 0x0B94 = 2964 tenths
// of a kelvin, and 2964 - 2730 = 234 gives 23.4 C. An L report ignores the time passed in and
// shows the record's own, while an L without records still gives an empty block rather than
// nothing.
TEST(ReportText, ShowsEachReportByItsLetter) {
    Zone zone("UTC");
    const std::time_t at = utc(2021, 3, 7, 14, 5);
    const std::string stamp = "07 Mar 21 14:05 UTC: ";
    const std::string tail(10, '\n');
    struct Case {
        Bytes payload;
        std::optional<std::string> want;
    } cases[] = {
        {{'E'}, stamp + "Reinit" + tail},
        {{'P', 1, 2}, stamp + "Power test" + tail},
        {{'R'}, stamp + "Reset test" + tail},
        {{'S'}, stamp + "Stop" + tail},
        {{'T', 0x94, 0x0B}, stamp + " 23.4 C" + tail},
        {{'L', 100, 0, 0, 0, 1}, " 01 Dec 69 00:01 UTC: Power" + tail},
        {{'L'}, tail},
        {{'T', 0x94}, std::nullopt}, // no complete reading: nothing shown
        {{'U'}, std::nullopt},       // shown as a blink
        {{'X', 1}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reportText(c.payload, at), c.want) << int(c.payload.empty() ? -1 : c.payload[0]);
}

// The reading is two bytes, low byte first, and 2730 counts as 0 C: AA 0A is 0x0AAA = 2730, so
// 0.0. The number is padded to five characters but may grow beyond them.
TEST(ShowTemp, FormatsTenthsOfAKelvinAsCelsius) {
    Zone zone("UTC");
    const std::time_t now = utc(2021, 3, 7, 14, 5);
    struct Case {
        Bytes msg;
        const char* want;
    } cases[] = {
        {{0xAA, 0x0A}, "  0.0 C"},  {{0x94, 0x0B}, " 23.4 C"},
        {{0x18, 0x0E}, " 87.8 C"},  {{0x92, 0x0E}, "100.0 C"}, // 3730: fills the five characters
        {{0xBA, 0x31}, "1000.0 C"},                            // 12730: not cut
        {{0xA0, 0x0A}, " -1.0 C"},                             // 2720: below 0 C shown signed
        {{0x00, 0x00}, "-273.0 C"}, {{0x94, 0x0B, 0x55}, " 23.4 C"}, // bytes after the reading are
                                                                     // ignored
    };
    for (const Case& c : cases) {
        auto got = showTemp(c.msg, now);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, block({std::string("07 Mar 21 14:05 UTC: ") + c.want})) << c.want;
    }
}

TEST(ShowTemp, ShortReadingGivesNoBlock) {
    EXPECT_FALSE(showTemp(Bytes{}, 0).has_value());
    EXPECT_FALSE(showTemp(Bytes{0x94}, 0).has_value());
}

// A slot is empty when its timestamp is 0. Second 300 is 00:05 on 1 January 1970, shown as 1
// December 1969.
TEST(ShowLog, SkipsEmptySlotsAndSortsOnTheRawTimestamp) {
    Zone zone("UTC");
    // ts 300, 0, 100: two lines, 100 first; January moves to December of the year before.
    const Bytes msg = logPayload({{300, 1}, {0, 0}, {100, 0}});
    EXPECT_EQ(showLog(msg), block({" 01 Dec 69 00:01 UTC: Reset", " 01 Dec 69 00:05 UTC: Power"}));
}

TEST(ShowLog, EmptySlotsOnlyOrNoBytesGiveTheEmptyBlock) {
    // The middle record has value 1 and is still skipped: the timestamp alone decides.
    EXPECT_EQ(showLog(logPayload({{0, 0}, {0, 1}, {0, 0}})), std::string(10, '\n'));
    EXPECT_EQ(showLog(Bytes{}), std::string(10, '\n'));
}

// 30 March less a month is 30 February, which rolls over to 2 March, while 1 April becomes 1
// March. The later record thus shows the earlier date, and sorting after the shift would swap the
// lines. The hour on the clock stays, though the zone goes from summer to winter time.
TEST(ShowLog, SortsBeforeTheMonthShift) {
    Zone zone("Europe/Berlin");
    // 30 March 10:00 and 1 April 09:00 local summer time, 2021 (not a leap year).
    const std::uint32_t mar30 = static_cast<std::uint32_t>(utc(2021, 3, 30, 8, 0));
    const std::uint32_t apr1 = static_cast<std::uint32_t>(utc(2021, 4, 1, 7, 0));
    EXPECT_EQ(showLog(logPayload({{apr1, 1}, {mar30, 0}})),
              block({" 02 Mar 21 10:00 CET: Reset", " 01 Mar 21 09:00 CET: Power"}));
}

// The month goes down by one and the day is kept, so 31 March becomes 31 February: 3 March in
// 2021, with 28 days, and 2 March in 2020, with 29.
TEST(ShowLog, DayOverflowRollsIntoTheNextMonth) {
    Zone zone("UTC");
    struct Case {
        std::time_t t;
        const char* want;
    } cases[] = {
        {utc(2021, 3, 31, 12, 0), " 03 Mar 21 12:00 UTC: Reset"},
        {utc(2020, 3, 31, 12, 0), " 02 Mar 20 12:00 UTC: Reset"},
        {utc(2021, 3, 15, 12, 0), " 15 Feb 21 12:00 UTC: Reset"},
        {utc(2022, 1, 31, 23, 59), " 31 Dec 21 23:59 UTC: Reset"},
        {utc(2021, 5, 31, 0, 0), " 01 May 21 00:00 UTC: Reset"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(showLog(logPayload({{static_cast<std::uint32_t>(c.t), 0}})), block({c.want}));
    }
}

TEST(ShowLog, OddPayloadsStayWithinElevenLines) {
    Zone zone("UTC");
    // An incomplete last record is ignored, never read past.
    Bytes msg = logPayload({{100, 0}});
    // Two bytes of a five-byte record.
    msg.insert(msg.end(), {0x10, 0x20});
    EXPECT_EQ(showLog(msg), block({" 01 Dec 69 00:01 UTC: Reset"}));
    // An event kind other than 0 or 1 is not passed off as a reset.
    EXPECT_EQ(showLog(logPayload({{100, 7}})), block({" 01 Dec 69 00:01 UTC: Unknown (7)"}));
    // More than eleven records: the eleven newest, oldest first.
    std::vector<logType> many;
    // Records at minutes 1 to 13; dropping the two oldest leaves 3 to 13.
    for (std::uint32_t k = 1; k <= 13; ++k)
        many.push_back({k * 60, 0});
    const std::string got = showLog(logPayload(many));
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 10);
    EXPECT_EQ(got.substr(0, got.find('\n')), " 01 Dec 69 00:03 UTC: Reset");
    EXPECT_EQ(got.substr(got.rfind('\n') + 1), " 01 Dec 69 00:13 UTC: Reset");
}

TEST(ChunkBy, CutsPiecesAndKeepsTheRest) {
    const Bytes ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto sizes = [](ByteView items, std::size_t n) {
        std::vector<std::size_t> out;
        for (ByteView p : chunkBy(items, n))
            out.push_back(p.size());
        return out;
    };
    EXPECT_EQ(sizes(ten, 5), (std::vector<std::size_t>{5, 5}));
    EXPECT_EQ(sizes(ByteView(ten).first(7), 5), (std::vector<std::size_t>{5, 2}));
    // No items give one empty piece, not an empty list.
    EXPECT_EQ(sizes(ByteView(ten).first(0), 5), (std::vector<std::size_t>{0}));
    EXPECT_EQ(chunkBy(ten, 5)[1][0], 5);
}

// A device's log rendered on the reader's thread while another thread stamps a log line: both
// convert local times, and glibc reloads its time zone state in mktime. Under the thread
// sanitizer (this suite's threads label) an unordered pair is reported and ends the test.
TEST(Render, LocalTimesFromSeveralThreadsAreOrdered) {
    std::atomic<bool> stop{false};
    std::thread stamper([&] {
        while (!stop)
            EXPECT_EQ(logStamp(0).size(), 19u);
    });
    for (int k = 0; k < 2000; ++k)
        EXPECT_GT(monthEarlier(1'700'000'000), 0);
    // Must come before the join, or the stamper would loop forever.
    stop = true;
    stamper.join();
}
