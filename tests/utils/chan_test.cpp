#include "utils/chan.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace kelp6;
using namespace std::chrono_literals;

TEST(Chan, SendReturnsOnlyOnceTheReceiverTookTheItem) {
    Chan<int> ch;
    std::atomic<bool> sent{false};
    std::jthread sender([&] {
        EXPECT_TRUE(ch.send(7));
        sent = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(sent.load()) << "send returned before anyone received";
    EXPECT_EQ(ch.recv(), 7);
    sender.join();
    EXPECT_TRUE(sent.load());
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
    std::jthread sender([&] { EXPECT_FALSE(ch.send(1)); });
    std::this_thread::sleep_for(20ms);
    ch.close(); // the receiver has stopped: the waiting hand-over gives up
    sender.join();
    EXPECT_FALSE(ch.send(2)) << "a send after the close must not wait";
    EXPECT_FALSE(ch.tryRecv().has_value()) << "an abandoned item must not be delivered";
}

TEST(Chan, SendIsAbandonedWhenItsStopTokenFires) {
    Chan<int> ch;
    std::stop_source stop;
    std::jthread sender([&] { EXPECT_FALSE(ch.send(1, stop.get_token())); });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    sender.join();
    EXPECT_FALSE(ch.ready());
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
