#pragma once
// StateWriter: writes the feeder's files (metrics, reset reason, device event, last good
// configuration) on a thread of its own, so that neither the feeding nor the loop that pings
// systemd ever waits on a disk. Operations run in the order they were queued; a write to a path
// whose previous write has not started yet replaces it (the latest state wins), so the queue
// stays as small as the number of files. Each operation may carry a callable that gets the
// outcome ("" or what failed) on the writer's thread.
#include "utils/queue.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kelp6 {

class StateWriter {
  public:
    using Done = std::function<void(const std::string& error)>;

    StateWriter();
    ~StateWriter(); // the operation under way ends first; what is still queued is dropped
    StateWriter(const StateWriter&) = delete;
    StateWriter& operator=(const StateWriter&) = delete;

    // Replaces `path` with `text` (writeFileDurably or writeFileAtomically).
    void write(const std::string& path, std::string text, bool durably, Done done = {});
    // renameDurably(from, to).
    void rename(const std::string& from, const std::string& to, Done done = {});
    // Removes `path`; one that is not there is no failure.
    void remove(const std::string& path, Done done = {});

    // Waits until everything queued before the call is done, at most `timeout`. False when the
    // time ran out (a disk that does not answer). A write replaced meanwhile is done once the
    // write that replaced it is.
    bool flush(std::chrono::milliseconds timeout);

  private:
    // A flush queues a mark; the writer's thread, when it reaches it, tells the flush through
    // `reached`, which outlives a flush that gave up.
    enum class Kind { write, rename, remove, mark };
    struct Op {
        Kind kind;
        std::string path, text, to;
        bool durably = false;
        Done done;
        std::shared_ptr<Queue<bool>> reached;
    };
    static bool replaceWrite(std::deque<Op>& waiting, Op& op);
    void loop(std::stop_token stop);
    static std::string carryOut(const Op& op);

    // What waits; the writer's thread takes an operation out as it starts it.
    Queue<Op> queue_;
    std::jthread thread_;
};

} // namespace kelp6
