#include "support/capture.h"
#include "utils/log.h"

#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>

using namespace kelp6;

TEST(Log, OneLineWithLocalStampAndSpaceSeparatedOperands) {
    test::FdCapture err(2);
    logPrintln("slipdec err", "Port has been closed");
    logPrintln("reader quit");
    const auto lines = err.lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    EXPECT_TRUE(std::regex_match(lines[0].substr(0, 20), stamp)) << lines[0];
    EXPECT_EQ(lines[0].substr(20), "slipdec err Port has been closed");
    EXPECT_EQ(lines[1].substr(20), "reader quit");
}

TEST(Log, StampIsLocalTime) {
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    EXPECT_EQ(logStamp(0), "1970/01/01 09:00:00");
    unsetenv("TZ");
    tzset();
}

TEST(Log, LinesFromManyThreadsNeverMix) {
    test::FdCapture err(2);
    const std::string payload(300, 'x');
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int k = 0; k < 100; ++k)
                    logPrintln("thread", t, payload);
            });
    }
    const auto lines = err.lines();
    ASSERT_EQ(lines.size(), 800u);
    const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d x{300})");
    for (const auto& l : lines)
        ASSERT_TRUE(std::regex_match(l, line)) << l;
}

TEST(LogDeathTest, FatalLogsAndExitsWithStatusOne) {
    EXPECT_EXIT(logFatal("Error while enumerating serial ports"), testing::ExitedWithCode(1),
                "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error while enumerating "
                "serial ports");
}

TEST(Log, PriorityPrefixOnlyWhenStandardErrorIsTheJournalStream) {
    test::FdCapture err(2);
    struct stat st {};
    ASSERT_EQ(::fstat(2, &st), 0);
    const std::string ours = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    struct Case {
        const char* journalStream; // nullptr: unset
        bool prefixed;
    } cases[] = {{nullptr, false}, {"1:2", false}, {"garbage", false}, {ours.c_str(), true}};
    for (const Case& c : cases) {
        if (c.journalStream)
            ::setenv("JOURNAL_STREAM", c.journalStream, 1);
        else
            ::unsetenv("JOURNAL_STREAM");
        EXPECT_EQ(stderrIsJournal(), c.prefixed) << (c.journalStream ? c.journalStream : "unset");
        logPriorityLine(Priority::emergency, "feeding stops");
    }
    ::unsetenv("JOURNAL_STREAM");
    const auto lines = err.lines();
    ASSERT_EQ(lines.size(), 4u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lines[i].substr(20), "feeding stops") << lines[i];
    EXPECT_EQ(lines[3].substr(0, 3), "<0>") << "journald strips it only at the start of the line";
    EXPECT_EQ(lines[3].substr(23), "feeding stops");
}
