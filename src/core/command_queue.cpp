/*
 * push() and pushFeed() append under the lock and wake the one worker, which takes entries from
 * the front and hands each to the sender with the lock released, so a slow write holds up no
 * caller.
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
    std::lock_guard lock(m_);
    if (queue_.size() >= commandQueueLimit) return false;
    queue_.push_back({Bytes(msg.begin(), msg.end())});
    ready_.notify_one();
    return true;
}

bool CommandQueue::pushFeed(Outgoing out) {
    std::lock_guard lock(m_);
    // Feeds get four places beyond the commands' limit: with 16 entries waiting push() refuses,
    // while feeds still fit until there are 20.
    if (queue_.size() >= commandQueueLimit + 4) return false;
    out.feed = true;
    queue_.push_back(std::move(out));
    ready_.notify_one();
    return true;
}

void CommandQueue::stop() {
    // After an explicit stop() the thread is already joined, and the destructor's call ends here.
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

void CommandQueue::run(std::stop_token st) {
    std::unique_lock lock(m_);
    while (ready_.wait(lock, st, [&] { return !queue_.empty(); })) {
        const Outgoing out = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        send_(out);
        lock.lock();
    }
}

} // namespace kelp6
