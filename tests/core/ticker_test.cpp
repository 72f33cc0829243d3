#include "core/ticker.h"

#include <gtest/gtest.h>

using namespace kelp6;
using namespace std::chrono_literals;

TEST(Ticker, DeadlinesAreAbsoluteAndLateTicksKeepTheirMoment) {
    const Ticker::clock::time_point t0{};
    Ticker t(5s, t0);
    EXPECT_EQ(t.due(), t0 + 5s) << "first tick one period after the start";
    // Taken 3 ms late: the tick carries its due moment and the next deadline does not drift.
    EXPECT_EQ(t.take(t0 + 5s + 3ms), t0 + 5s);
    EXPECT_EQ(t.due(), t0 + 10s);
    // Taken 12 s late: one tick delivered (due at 10 s); those at 15 s and 20 s are dropped.
    EXPECT_EQ(t.take(t0 + 22s), t0 + 10s);
    EXPECT_EQ(t.due(), t0 + 25s);
    EXPECT_EQ(t.take(t0 + 25s), t0 + 25s);
    EXPECT_EQ(t.due(), t0 + 30s);
}

TEST(Ticker, NoDriftOverHours) {
    const Ticker::clock::time_point t0{};
    Ticker t(5s, t0);
    for (int k = 1; k <= 10000; ++k)
        t.take(t.due() + 7ms); // every tick taken a little late
    EXPECT_EQ(t.due(), t0 + 10001 * 5s);
}
