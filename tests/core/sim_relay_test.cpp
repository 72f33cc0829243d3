// The simulated KELP-6's reset relay on its own: it fires its period after the last keep-alive,
// not before, once, and not at all once disarmed.
#include "relay.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The times the relay fired, for a test to wait on.
struct Firings {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Clock::time_point> at;

    std::function<void()> action() {
        return [this] {
            {
                std::lock_guard lock(m);
                at.push_back(Clock::now());
            }
            cv.notify_all();
        };
    }
    // Waits until the relay fired more than `n` times; false when it did not within `timeout`.
    bool moreThan(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, [&] { return at.size() > n; });
    }
    std::vector<Clock::time_point> times() {
        std::lock_guard lock(m);
        return at;
    }
};

} // namespace

TEST(SimRelay, FiresItsPeriodAfterTheLastKeepAliveOnceAndNotWhenDisarmed) {
    constexpr auto period = 300ms;
    struct Case {
        const char* what;
        int keepAlives;           // a third of the period apart
        bool disarmAfter = false; // right after the last keep-alive
    };
    const Case cases[] = {
        {"one keep-alive", 1},
        {"keep-alives a third of the period apart hold it off", 4},
        {"disarmed after a keep-alive", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Firings fired;
        kelp6::sim::Relay relay(period, fired.action());
        EXPECT_FALSE(relay.armed()) << "disarmed until the first keep-alive";
        Clock::time_point last{};
        for (int k = 0; k < c.keepAlives; ++k) {
            if (k > 0) std::this_thread::sleep_for(period / 3);
            last = Clock::now();
            relay.keepAlive();
            EXPECT_TRUE(relay.armed());
        }
        if (c.disarmAfter) {
            relay.disarm();
            EXPECT_FALSE(relay.armed());
            EXPECT_FALSE(fired.moreThan(0, 3 * period)) << "a disarmed relay does not fire";
            continue;
        }
        ASSERT_TRUE(fired.moreThan(0, period + 5s)) << "no keep-alive: it fires";
        const auto at = fired.times().front();
        EXPECT_GE(at - last, period) << "not before its period after the last keep-alive";
        EXPECT_FALSE(relay.armed()) << "disarmed once it fired";
        EXPECT_FALSE(fired.moreThan(1, 3 * period)) << "fired once";
    }
}
