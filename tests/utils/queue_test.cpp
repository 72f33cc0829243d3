#include "support/eventually.h"
#include "support/thread_state.h"
#include "utils/queue.h"

#include <atomic>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kelp6;
using namespace std::chrono_literals;

namespace {

bool readable(int fd, int timeoutMs = 0) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

struct Item {
    int producer = 0;
    int seq = 0;
};

} // namespace

TEST(Queue, ItemsFromManyThreadsArriveOnceEachInTheOrderEachPushedThem) {
    enum class Consumer { blocking, polling };
    for (const Consumer how : {Consumer::blocking, Consumer::polling}) {
        SCOPED_TRACE(how == Consumer::blocking ? "blocking take" : "poll and takeAll");
        Queue<Item> q(how == Consumer::polling);
        constexpr int producers = 4, perProducer = 500;
        std::vector<std::jthread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([&q, p] {
                for (int k = 0; k < perProducer; ++k)
                    ASSERT_TRUE(q.push({p, k}));
            });
        std::vector<int> next(producers, 0);
        for (int got = 0; got < producers * perProducer;) {
            std::deque<Item> items;
            if (how == Consumer::blocking) {
                std::optional<Item> one = q.take({}, Queue<Item>::Clock::now() + 10s);
                ASSERT_TRUE(one) << "no item within 10 s after " << got;
                items.push_back(*one);
            } else {
                ASSERT_TRUE(readable(q.fd(), 10'000)) << "not readable after " << got;
                items = q.takeAll();
                ASSERT_FALSE(items.empty()) << "readable with nothing waiting";
            }
            for (const Item& i : items) {
                ASSERT_EQ(i.seq, next[i.producer]) << "producer " << i.producer;
                ++next[i.producer];
                ++got;
            }
        }
        EXPECT_EQ(q.size(), 0u);
    }
}

// A consumer asleep in take() wakes for a push, its stop token or close(), and otherwise sleeps
// until its deadline.
TEST(Queue, ABlockedTakeEndsOnAPushAStopACloseOrItsDeadline) {
    enum class Then { push, stop, close, nothing };
    struct Case {
        const char* name;
        Then then;
        std::optional<int> taken;
    };
    const Case cases[] = {{"push", Then::push, 42},
                          {"stop", Then::stop, std::nullopt},
                          {"close", Then::close, std::nullopt},
                          {"deadline", Then::nothing, std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Queue<int> q;
        std::stop_source stop;
        const auto deadline = c.then == Then::nothing ? Queue<int>::Clock::now() + 1s
                                                      : Queue<int>::Clock::time_point::max();
        std::atomic<pid_t> tid{0};
        std::atomic<bool> returned{false};
        std::optional<int> taken;
        Queue<int>::Clock::time_point returnedAt;
        std::jthread consumer([&] {
            tid = ::gettid();
            taken = q.take(stop.get_token(), deadline);
            returnedAt = Queue<int>::Clock::now();
            returned = true;
        });
        EXPECT_TRUE(eventually([&] { return threadAsleep(tid.load()) && !returned; }))
            << "take returned before anything ended its wait";
        switch (c.then) {
        case Then::push:
            EXPECT_TRUE(q.push(42));
            break;
        case Then::stop:
            stop.request_stop();
            break;
        case Then::close:
            q.close();
            break;
        case Then::nothing:
            break;
        }
        const bool woke = eventually([&] { return returned.load(); });
        EXPECT_TRUE(woke) << "still asleep";
        if (!woke) {
            stop.request_stop();
            q.close();
        }
        consumer.join();
        EXPECT_EQ(taken, c.taken);
        if (c.then == Then::nothing) {
            EXPECT_GE(returnedAt, deadline);
        }
    }
}

TEST(Queue, AnItemThatWaitsIsTakenEvenPastTheDeadlineOrTheStop) {
    Queue<int> q;
    std::stop_source stop;
    stop.request_stop();
    ASSERT_TRUE(q.push(1));
    ASSERT_TRUE(q.push(2));
    EXPECT_EQ(q.take(stop.get_token(), Queue<int>::Clock::now() - 1s), 1);
    EXPECT_TRUE(q.wait(stop.get_token()));
    q.close();
    EXPECT_EQ(q.take(), 2) << "what waited before close() is still taken";
    EXPECT_FALSE(q.wait()) << "closed and empty";
}

TEST(Queue, TheDescriptorIsReadableExactlyWhileItemsWaitAndOnceClosed) {
    EXPECT_EQ(Queue<int>().fd(), -1) << "made only when asked for";
    Queue<int> q(true);
    ASSERT_GE(q.fd(), 0);
    EXPECT_FALSE(readable(q.fd()));
    ASSERT_TRUE(q.push(1));
    EXPECT_TRUE(readable(q.fd()));
    ASSERT_TRUE(q.push(2));
    EXPECT_EQ(q.take(), 1);
    EXPECT_TRUE(readable(q.fd())) << "one still waits";
    EXPECT_EQ(q.take(), 2);
    EXPECT_FALSE(readable(q.fd()));
    ASSERT_TRUE(q.push(3));
    ASSERT_TRUE(q.push(4));
    EXPECT_EQ(q.takeAll(), (std::deque<int>{3, 4}));
    EXPECT_FALSE(readable(q.fd()));
    EXPECT_TRUE(q.takeAll().empty());
    EXPECT_FALSE(readable(q.fd()));
    q.close();
    EXPECT_TRUE(readable(q.fd()));
    EXPECT_TRUE(q.takeAll().empty());
    EXPECT_TRUE(readable(q.fd())) << "closed for good";
}

TEST(Queue, APushIsRefusedOverItsLimitOrOnceClosedAndAMergeAppendsNothing) {
    Queue<int> q;
    EXPECT_TRUE(q.push(1, 2));
    EXPECT_TRUE(q.push(2, 2));
    EXPECT_FALSE(q.push(3, 2)) << "two wait already";
    EXPECT_TRUE(q.push(4, 3)) << "a push with a higher limit";
    const auto addToLast = [](std::deque<int>& waiting, int& item) {
        if (waiting.empty()) return false;
        waiting.back() += item;
        return true;
    };
    EXPECT_TRUE(q.pushOrMerge(10, 3, addToLast)) << "a merge is no new item, at the limit too";
    EXPECT_EQ(q.takeAll(), (std::deque<int>{1, 2, 14}));
    EXPECT_TRUE(q.pushOrMerge(5, 3, addToLast));
    EXPECT_EQ(q.size(), 1u) << "nothing to merge into: appended";
    q.close();
    EXPECT_FALSE(q.push(6));
    EXPECT_FALSE(q.pushOrMerge(7, Queue<int>::unlimited, addToLast));
    EXPECT_EQ(q.takeAll(), (std::deque<int>{5}));
}
