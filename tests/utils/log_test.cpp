/*
 * Checks the two forms a log line takes on standard error: dated, or with a <n> priority and no
 * date when fd 2 is the stream that JOURNAL_STREAM names. Most tests put something readable in
 * place of fd 2, log through the public functions and compare the text they read back. The time
 * zone, JOURNAL_STREAM and fd 2 belong to the whole process, so a test that changes one resets it
 * before it ends.
 */
#include "support/capture.h"
#include "utils/log.h"

#include <gtest/gtest.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kelp6;

TEST(Log, OneLineWithLocalStampAndSpaceSeparatedOperands) {
    test::FdCapture err(2);
    logPrintln("slipdec err", "Port has been closed");
    logPrintln("reader quit");
    const auto lines = err.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The stamp is 19 characters and a space, so the text proper starts at offset 20.
    const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    EXPECT_TRUE(std::regex_match(lines[0].substr(0, 20), stamp)) << lines[0];
    EXPECT_EQ(lines[0].substr(20), "slipdec err Port has been closed");
    EXPECT_EQ(lines[1].substr(20), "reader quit");
}

TEST(Log, StampIsLocalTime) {
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    // Second 0 is midnight UTC and Tokyo is nine hours ahead; a stamp in UTC would read 00:00:00.
    EXPECT_EQ(logStamp(0), "1970/01/01 09:00:00");
    unsetenv("TZ");
    tzset();
}

TEST(Log, LinesFromManyThreadsNeverMix) {
    test::FdCapture err(2);
    const std::string payload(300, 'x');
    {
        // The threads join at the end of this block, so all 8 x 100 = 800 lines are written before
        // they are read back.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int k = 0; k < 100; ++k)
                    logPrintln("thread", t, payload);
            });
    }
    const auto lines = err.lines();
    ASSERT_EQ(lines.size(), 800u);
    // Matched whole with exactly 300 x, so a line cut short or run into another thread's fails.
    const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d x{300})");
    for (const auto& l : lines)
        ASSERT_TRUE(std::regex_match(l, line)) << l;
}

TEST(LogDeathTest, FatalLogsAndExitsWithStatusOne) {
    // The call ends its process, so it runs in a child; the pattern is looked for in the child's
    // standard error.
    EXPECT_EXIT(logFatal("Error while enumerating serial ports"), testing::ExitedWithCode(1),
                "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error while enumerating "
                "serial ports");
}

TEST(Log, PriorityPrefixOnlyWhenStandardErrorIsTheJournalStream) {
    test::FdCapture err(2);
    struct stat st {};
    ASSERT_EQ(::fstat(2, &st), 0);
    // Device and inode in decimal, taken once the capture is in place, so that they name the
    // stream the log really writes to.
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
    const std::regex dated(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} feeding stops)");
    // Each case logged one line, in order: the first three must stay dated, the last is the match.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(std::regex_match(lines[i], dated)) << lines[i];
    EXPECT_EQ(lines[3], "<0>feeding stops") << "journald strips it only at the start of the line";
}

// Standard error made the journal stream as systemd does: a socket whose device and inode are
// in $JOURNAL_STREAM. Every line carries its priority and no date (the journal dates entries
// itself); a line feed in the text starts a new line with the same priority.
TEST(Log, UnderTheJournalEveryLineHasItsPriorityAndNoDate) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Kept so that fd 2 can be given back to the test runner.
    const int savedErr = ::dup(2);
    ASSERT_EQ(::dup2(sv[0], 2), 2);
    struct stat st {};
    ASSERT_EQ(::fstat(2, &st), 0);
    ::setenv("JOURNAL_STREAM",
             (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
    EXPECT_TRUE(stderrIsJournal());
    logPrintln("Reconnected to", "/dev/ttyACM0");
    logWarning("Lost the link to", "/dev/ttyACM0; waiting for the device");
    logDebug("reader quit");
    // The line feed in the middle starts a second prefixed line; the one at the end adds no empty
    // third line.
    logPriorityLine(Priority::alert, "health.toml:3:1: bad\nand a second line\n");
    ::unsetenv("JOURNAL_STREAM");
    ::dup2(savedErr, 2);
    ::close(savedErr);
    ::close(sv[0]);
    std::string got;
    char buf[4096];
    // Ends at end of file, which comes only because fd 2 was restored and sv[0] closed above; with
    // either still on the socket, read would block.
    for (ssize_t n; (n = ::read(sv[1], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    ::close(sv[1]);
    EXPECT_EQ(got, "<6>Reconnected to /dev/ttyACM0\n"
                   "<4>Lost the link to /dev/ttyACM0; waiting for the device\n"
                   "<7>reader quit\n"
                   "<1>health.toml:3:1: bad\n"
                   "<1>and a second line\n");
}

// On a terminal or in a file (the window, a feeder run by hand) every priority gives the same
// dated line as before: nothing is dropped, nothing prefixed.
TEST(Log, OutsideTheJournalEveryPriorityIsTheSameDatedLine) {
    ::unsetenv("JOURNAL_STREAM");
    test::FdCapture err(2);
    logPrintln("Reconnected to", "/dev/ttyACM0");
    logWarning("Lost the link to", "/dev/ttyACM0");
    logDebug("tickerPerioder quit");
    const auto lines = err.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(test::withoutStamps(lines),
              (std::vector<std::string>{"Reconnected to /dev/ttyACM0",
                                        "Lost the link to /dev/ttyACM0", "tickerPerioder quit"}));
    const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    for (const auto& l : lines)
        EXPECT_TRUE(std::regex_match(l.substr(0, 20), stamp)) << l;
}
