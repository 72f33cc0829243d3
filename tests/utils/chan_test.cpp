#include "support/eventually.h"
#include "support/thread_state.h"
#include "utils/chan.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace kelp6;
using namespace std::chrono_literals;

namespace {

// A sender thread that records its kernel thread id before it sends.
struct Sender {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::jthread thread;
    template <class Send> explicit Sender(Send send) {
        thread = std::jthread([this, send] {
            tid = ::gettid();
            send();
            returned = true;
        });
    }
    // Asleep in the kernel (state S), as a thread waiting on a lock or a condition is.
    bool asleep() const { return threadAsleep(tid.load()); }
};

// The item is offered and its sender sleeps without having returned: it waits inside send.
// The offer alone would not show it, since a send that returned early has offered too.
bool blockedInSend(Chan<int>& ch, const Sender& s) {
    return eventually([&] { return ch.ready() && s.asleep(); }) && !s.returned;
}

} // namespace

TEST(Chan, SendReturnsOnlyOnceTheReceiverTookTheItem) {
    Chan<int> ch;
    Sender s([&] { EXPECT_TRUE(ch.send(7)); });
    ASSERT_TRUE(blockedInSend(ch, s)) << "send returned before anyone received";
    EXPECT_EQ(ch.recv(), 7);
    s.thread.join();
    EXPECT_TRUE(s.returned);
}

TEST(Chan, ManySendersDeliverEveryItemOnce) {
    Chan<int> ch;
    constexpr int perSender = 200;
    std::vector<std::jthread> senders;
    for (int s = 0; s < 4; ++s)
        senders.emplace_back([&, s] {
            for (int k = 0; k < perSender; ++k)
                ASSERT_TRUE(ch.send(s * perSender + k));
        });
    std::vector<int> seen(4 * perSender, 0);
    for (int k = 0; k < 4 * perSender; ++k)
        ++seen[static_cast<std::size_t>(*ch.recv())];
    for (int n : seen)
        EXPECT_EQ(n, 1);
}

TEST(Chan, SendIsAbandonedWhenTheReceiverStops) {
    Chan<int> ch;
    Sender s([&] { EXPECT_FALSE(ch.send(1)); });
    ASSERT_TRUE(blockedInSend(ch, s));
    ch.close(); // the receiver has stopped: the waiting hand-over gives up
    s.thread.join();
    EXPECT_FALSE(ch.send(2)) << "a send after the close must not wait";
    EXPECT_FALSE(ch.tryRecv().has_value()) << "an abandoned item must not be delivered";
}

TEST(Chan, SendIsAbandonedWhenItsStopTokenFires) {
    Chan<int> ch;
    std::stop_source stop;
    Sender s([&] { EXPECT_FALSE(ch.send(1, stop.get_token())); });
    ASSERT_TRUE(blockedInSend(ch, s));
    stop.request_stop();
    s.thread.join();
    EXPECT_FALSE(ch.ready()) << "the offer was withdrawn";
}

TEST(Chan, SelectTakesWhicheverIsReady) {
    Chan<int> a;
    Chan<std::string> b;
    std::jthread sender([&] { b.send("x"); });
    std::optional<int> ia;
    std::optional<std::string> ib;
    EXPECT_EQ(select(a, ia, b, ib), 1);
    EXPECT_EQ(ib, "x");
}

TEST(Chan, SelectChoosesAtRandomWhenBothAreReady) {
    int counts[2] = {0, 0};
    for (int round = 0; round < 200; ++round) {
        Chan<int> a, b;
        std::jthread sa([&] { a.send(0); });
        std::jthread sb([&] { b.send(1); });
        while (!a.ready() || !b.ready())
            std::this_thread::yield();
        std::optional<int> ia, ib;
        const int first = select(a, ia, b, ib);
        ++counts[first];
        std::optional<int> rest = first == 0 ? b.recv() : a.recv();
        EXPECT_TRUE(rest.has_value());
    }
    // Fair coin: both sides win often (the chance of fewer than 60 of 200 is about 1e-8).
    EXPECT_GT(counts[0], 60);
    EXPECT_GT(counts[1], 60);
}

TEST(Chan, SelectReturnsWhenStopped) {
    Chan<int> a, b;
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    std::optional<int> ia, ib;
    EXPECT_EQ(select(a, ia, b, ib, stop.get_token()), -1);
}

TEST(Chan, RecvUntilTimesOutOrTakesTheItem) {
    Chan<int> ch;
    std::optional<int> out;
    auto w = ch.recvUntil(std::chrono::steady_clock::now() + 20ms, {}, out);
    EXPECT_EQ(w, Chan<int>::Wait::timeout);
    std::jthread sender([&] { ch.send(5); });
    w = ch.recvUntil(std::chrono::steady_clock::now() + 5s, {}, out);
    EXPECT_EQ(w, Chan<int>::Wait::item);
    EXPECT_EQ(out, 5);
}
