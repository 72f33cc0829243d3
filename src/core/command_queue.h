#pragma once
// Commands on their way to the device: a queue of at most commandQueueLimit, sent in order by a
// thread of its own, so whoever queues a command never waits on the port.
#include "core/line_sync.h"
#include "slip/messages.h"
#include "utils/bytes.h"
#include "utils/queue.h"

#include <cstddef>
#include <functional>
#include <thread>

namespace kelp6 {

// Commands waiting for the device; more are refused.
inline constexpr std::size_t commandQueueLimit = 16;
inline constexpr const char* commandsWaitingText =
    "Too many commands waiting: the device is not reading";

// What the queue's thread writes: a command of the menu, or a keep-alive or time sync that
// should not wait for its sender's next tick (the device is armed again).
struct Outgoing {
    Bytes msg;
    std::uint8_t addr = addrCommand;
    LineSync::Kind kind = LineSync::Kind::other;
    bool feed = false; // a keep-alive or a time sync: written only while feeding is on
};

class CommandQueue {
  public:
    using Sender = std::function<void(const Outgoing& out)>;
    explicit CommandQueue(Sender send);
    ~CommandQueue() { stop(); }
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    // Queues `msg`; false when commandQueueLimit commands are waiting already.
    bool push(ByteView msg);
    // Queues a keep-alive or time sync (`out.feed` set). Refused only when the queue is longer
    // than commandQueueLimit by a few: the periodic senders feed on all the same.
    bool pushFeed(Outgoing out);
    // Ends the sender once nothing is queued: what still waits is written first. A session
    // cancels its port's writes before it stops the queue, so those writes fail at once.
    void stop();

  private:
    void run(std::stop_token st);

    const Sender send_;
    Queue<Outgoing> queue_;
    std::jthread thread_;
};

} // namespace kelp6
