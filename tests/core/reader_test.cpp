#include "core/reader.h"
#include "sim.h"
#include "slip/slip.h"
#include "support/capture.h"
#include "support/recording_events.h"
#include "support/thread_scheduler.h"

#include <gtest/gtest.h>
#include <thread>

using namespace kelp6;
using namespace std::chrono_literals;

namespace {

Bytes devicePacket(const Bytes& payload) {
    return sim::reportPacket(payload);
}

struct ReaderFixture : testing::Test {
    ReaderFixture() {
        setenv("TZ", "UTC", 1);
        tzset();
        opt.clock = [] { return std::time_t{1615125900}; }; // 07 Mar 21 14:05 UTC
        opt.blink = 300ms; // the front-end's choice, as the window's
    }
    ~ReaderFixture() override {
        unsetenv("TZ");
        tzset();
    }
    test::RecordingEvents view;
    ThreadScheduler blinker;
    ReaderOptions opt;
};

} // namespace

TEST_F(ReaderFixture, TellsEachReportOfAKnownLetterWithItsTime) {
    struct Case {
        Bytes payload;
        std::vector<std::string> want;
    } cases[] = {
        {{'E'}, {"report:E"}},
        {{'P', 1, 2}, {"report:P"}},
        {{'R'}, {"report:R"}},
        {{'S'}, {"report:S"}},
        {{'T', 0x94, 0x0B}, {"report:T"}},
        {{'T', 0x94}, {"report:T"}}, // told as it came: what to show of it is the front-end's
        {{'L', 100, 0, 0, 0, 1}, {"report:L"}},
        {{'L'}, {"report:L"}},
        {{'U'}, {"report:U", "act:on"}},
        {{'X', 1}, {}},
        {{0x00}, {}},
        {{'u'}, {}},
        {{}, {}}, // a good checksum and no letter at all
    };
    // An activity report 'U' expects "act:on" alone, because the matching "act:off" comes from a
    // timer 300 ms later. A case with no expected events has no payload or time to compare, so
    // those checks are skipped for it.
    for (const Case& c : cases) {
        view.clear();
        handleFrame(devicePacket(c.payload), view, blinker, opt);
        EXPECT_EQ(view.whats(), c.want) << int(c.payload.empty() ? -1 : c.payload[0]);
        if (!c.want.empty()) {
            EXPECT_EQ(view.lastReport(), c.payload);
            EXPECT_EQ(view.lastReportAt(), 1615125900);
        }
    }
}

TEST_F(ReaderFixture, BadFramesChangeNothing) {
    Bytes badSum = devicePacket({'T', 0x94, 0x0B});
    // One flipped bit is enough to make the packet disagree with its checksum. The other frames
    // are malformed in different ways: empty, all zeros, and a lone letter with no packet around
    // it.
    badSum.back() ^= 1;
    for (const Bytes& f : {badSum, Bytes{}, Bytes(6, 0), Bytes{0x54}}) {
        handleFrame(f, view, blinker, opt);
    }
    EXPECT_TRUE(view.whats().empty());
}

TEST_F(ReaderFixture, RunsUntilItsStopSignalThenAbandonsHandOvers) {
    Chan<Unit> quit;
    Chan<Bytes> frames;
    test::FdCapture err(2);
    std::jthread t([&] { reader(quit, frames, view, blinker, opt); });
    ASSERT_TRUE(frames.send(devicePacket({'T', 0x94, 0x0B})));
    ASSERT_TRUE(frames.send(devicePacket({'L', 100, 0, 0, 0, 0})));
    ASSERT_TRUE(quit.send(Unit{}));
    // Joining first means the reader's thread is done with view and with standard error before
    // either is examined.
    t.join();
    EXPECT_EQ(view.whats(), (std::vector<std::string>{"report:T", "report:L"}));
    EXPECT_EQ(test::withoutStamps(err.lines()), std::vector<std::string>{"reader quit"});
    EXPECT_FALSE(frames.send(devicePacket({'S'}))) << "a hand-over to a stopped reader is dropped";
}

// Records the timers the reader starts; the test fires them in the order they fall due.
struct RecordingScheduler : Scheduler {
    // Runs nothing by itself: a callback waits in timers until the test calls it.
    void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
        timers.push_back({delay, std::move(fn)});
    }
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
};

TEST_F(ReaderFixture, EveryActivityReportHasItsOwnBlink) {
    // Two reports 200 ms apart: each starts its own 300 ms timer, so the first clears the icon
    // 100 ms after the second report, and the second clears it again 200 ms later.
    RecordingScheduler timers;
    handleFrame(devicePacket({'U'}), view, timers, opt);
    handleFrame(devicePacket({'U'}), view, timers, opt);
    ASSERT_EQ(timers.timers.size(), 2u);
    EXPECT_EQ(timers.timers[0].first, 300ms);
    EXPECT_EQ(timers.timers[1].first, 300ms);
    EXPECT_EQ(view.whats(), (std::vector<std::string>{"report:U", "act:on", "report:U", "act:on"}));
    // Fired by hand in due order. The second timer reports "act:off" again although the icon is
    // already clear, since neither blink cancels or merges with the other.
    timers.timers[0].second();
    EXPECT_EQ(view.whats().back(), "act:off");
    timers.timers[1].second();
    EXPECT_EQ(view.whats(), (std::vector<std::string>{"report:U", "act:on", "report:U", "act:on",
                                                      "act:off", "act:off"}));
}
