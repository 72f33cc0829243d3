/*
 * Carries out file writes, renames and removals one at a time on a single thread, so that callers
 * queue them without waiting for the disk. They run in queue order, except that a new write may
 * take the place of one still waiting for the same path. The outcome reaches the operation's
 * callback on that thread, empty on success.
 */
#include "utils/state_writer.h"

#include "utils/state_file.h"
#include "utils/thread_name.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace kelp6 {

StateWriter::StateWriter()
    : thread_([this](std::stop_token st) {
          nameThisThread("kelp6-writer");
          loop(st);
      }) {}

StateWriter::~StateWriter() {
    thread_.request_stop();
}

void StateWriter::write(const std::string& path, std::string text, bool durably, Done done) {
    queue_.pushOrMerge({Kind::write, path, std::move(text), {}, durably, std::move(done), {}},
                       Queue<Op>::unlimited, replaceWrite);
}

void StateWriter::rename(const std::string& from, const std::string& to, Done done) {
    queue_.push({Kind::rename, from, {}, to, true, std::move(done), {}});
}

void StateWriter::remove(const std::string& path, Done done) {
    queue_.push({Kind::remove, path, {}, {}, false, std::move(done), {}});
}

bool StateWriter::replaceWrite(std::deque<Op>& waiting, Op& op) {
    // The last operation on this path, if it is a write, is replaced: it has not started, since
    // the writer's thread takes out what it starts.
    for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
        // A rename counts under both its names: after write a, rename a to b, write a, merging the
        // last write into the first would give b the newer text.
        const bool touches = it->kind != Kind::mark && (it->path == op.path || it->to == op.path);
        if (!touches) continue;
        if (it->kind != Kind::write) return false;
        // The merged write stays durable if either one asked for it.
        op.durably = op.durably || it->durably;
        *it = std::move(op);
        return true;
    }
    return false;
}

std::string StateWriter::carryOut(const Op& op) {
    switch (op.kind) {
    case Kind::write:
        return op.durably ? writeFileDurably(op.path, op.text)
                          : writeFileAtomically(op.path, op.text);
    case Kind::rename:
        return renameDurably(op.path, op.to);
    case Kind::remove:
        // A file already gone counts as removed.
        if (::unlink(op.path.c_str()) != 0 && errno != ENOENT)
            return op.path + ": " + std::strerror(errno);
        return {};
    case Kind::mark:
        op.reached->push(true);
        return {};
    }
    return {};
}

void StateWriter::loop(std::stop_token stop) {
    for (;;) {
        const std::optional<Op> op = queue_.take(stop);
        // take() still hands over a waiting item after a stop, hence the second test.
        if (!op || stop.stop_requested()) return; // what is still queued is dropped
        const std::string err = carryOut(*op);
        if (op->done) op->done(err);
    }
}

bool StateWriter::flush(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Shared with the mark, which may be reached after a timed-out flush has returned.
    auto reached = std::make_shared<Queue<bool>>();
    queue_.push({Kind::mark, {}, {}, {}, false, {}, reached});
    return reached->wait({}, deadline);
}

} // namespace kelp6
