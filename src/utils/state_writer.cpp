/*
 * Runs file operations one at a time on a single worker thread. The public calls build an Op and
 * push() queues it under m_; loop() copies the front one, carries it out with the lock released,
 * reports the outcome and only then takes it off the queue. The queue, busy_ and both counters are
 * guarded by m_. cv_ serves the worker waiting for work as well as flush() waiting for progress.
 */
#include "utils/state_writer.h"

#include "utils/state_file.h"
#include "utils/thread_name.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace kelp6 {

// thread_ is the last member, so the lock, queue and counters exist before the worker starts and
// outlive its join.
StateWriter::StateWriter()
    : thread_([this](std::stop_token st) {
          nameThisThread("kelp6-writer");
          loop(st);
      }) {}

StateWriter::~StateWriter() {
    {
        std::lock_guard lock(m_);
        // Requested under the lock, so it cannot fall between the worker's check and its sleep,
        // where the wake-up would be lost.
        thread_.request_stop();
    }
    cv_.notify_all();
}

void StateWriter::write(const std::string& path, std::string text, bool durably, Done done) {
    push({Kind::write, path, std::move(text), {}, durably, std::move(done)});
}

void StateWriter::rename(const std::string& from, const std::string& to, Done done) {
    push({Kind::rename, from, {}, to, true, std::move(done)});
}

void StateWriter::remove(const std::string& path, Done done) {
    push({Kind::remove, path, {}, {}, false, std::move(done)});
}

void StateWriter::push(Op op) {
    {
        std::lock_guard lock(m_);
        op.seq = ++queued_;
        if (op.kind == Kind::write) {
            // The last operation on this path, if it is a write not yet under way, is replaced.
            for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
                // The search stops at the latest operation that names this path. After write A,
                // rename A to B, a new write A is appended: replacing the first one would put the
                // new text into B.
                const bool touches = it->path == op.path || it->to == op.path;
                if (!touches) continue;
                const bool underWay = busy_ && &*it == &queue_.front();
                if (it->kind == Kind::write && !underWay) {
                    // A durable write stays durable when a plain one replaces it.
                    op.durably = op.durably || it->durably;
                    *it = std::move(op);
                    ++done_; // the replaced one counts as done, for flush()
                    cv_.notify_all();
                    return;
                }
                break;
            }
        }
        queue_.push_back(std::move(op));
    }
    cv_.notify_all();
}

std::string StateWriter::carryOut(const Op& op) {
    switch (op.kind) {
    case Kind::write:
        return op.durably ? writeFileDurably(op.path, op.text)
                          : writeFileAtomically(op.path, op.text);
    case Kind::rename:
        return renameDurably(op.path, op.to);
    case Kind::remove:
        // errno is looked at only when unlink() failed.
        if (::unlink(op.path.c_str()) != 0 && errno != ENOENT)
            return op.path + ": " + std::strerror(errno);
        return {};
    }
    return {};
}

void StateWriter::loop(std::stop_token stop) {
    std::unique_lock lock(m_);
    for (;;) {
        cv_.wait(lock, [&] { return stop.stop_requested() || !queue_.empty(); });
        // Checked before the queue, so a stop wins over waiting operations.
        if (stop.stop_requested()) return;
        busy_ = true;
        const Op op = queue_.front(); // a copy: a write queued meanwhile never touches it
        lock.unlock();
        const std::string err = carryOut(op);
        // Called without the lock, so the callable may queue further operations. Its own operation
        // is not yet counted as done.
        if (op.done) op.done(err);
        lock.lock();
        queue_.pop_front();
        busy_ = false;
        ++done_;
        cv_.notify_all();
    }
}

bool StateWriter::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    // Fixed at the call, so operations queued later do not raise the target.
    const std::uint64_t target = queued_;
    return cv_.wait_for(lock, timeout, [&] { return done_ >= target; });
}

} // namespace kelp6
