/*
 * Both push calls fill one bounded queue, which a single thread empties into the sender callback
 * until stop() ends it.
 */
#include "core/command_queue.h"

#include "utils/thread_name.h"

namespace kelp6 {

CommandQueue::CommandQueue(Sender send) : send_(std::move(send)) {
    thread_ = std::jthread([this](std::stop_token st) {
        nameThisThread("kelp6-commands");
        run(st);
    });
}

bool CommandQueue::push(ByteView msg) {
    return queue_.push({Bytes(msg.begin(), msg.end())}, commandQueueLimit);
}

bool CommandQueue::pushFeed(Outgoing out) {
    out.feed = true;
    // Four above push()'s limit, so a keep-alive still gets in behind 16 waiting commands.
    return queue_.push(std::move(out), commandQueueLimit + 4);
}

void CommandQueue::stop() {
    // The destructor calls this again after an explicit stop, and a second join would throw.
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

void CommandQueue::run(std::stop_token st) {
    while (const std::optional<Outgoing> out = queue_.take(st))
        send_(*out);
}

} // namespace kelp6
