#pragma once
// One link session: the port it opened and its six threads, with channels of their own, so
// nothing of one session reaches another. The reader turns frames into reports for the front-end;
// the decoder reads the port; the keep-alive and time-sync senders feed the device while feeding is
// on; the command sender writes queued commands; the failure watcher waits for the decoder to
// fail (an unplug, or the port closed by a stop) and then asks the link whether this session's
// end is still its to claim. With SessionOptions::fewerThreads the decoder does the reader's work
// and one sender both feeds.
//
// Every write goes through the link's LineSync, which keeps the device's framing in step across
// sessions. Every event goes through the link's EventGate (core/event_gate.h).
#include "core/command_queue.h"
#include "core/line_sync.h"
#include "core/link_events.h"
#include "core/ports.h"
#include "core/reader.h"
#include "slip/port.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kelp6 {

struct SessionOptions {
    std::chrono::milliseconds keepAlivePeriod{5000};
    std::chrono::milliseconds timeSyncPeriod{10000};
    std::chrono::milliseconds firstReadDelay{20};
    ReaderOptions reader;
    std::function<std::chrono::system_clock::time_point()> wallClock = [] {
        return std::chrono::system_clock::now();
    };
    Enumerator enumerate = enumerateSerialPorts; // to tell the device by its serial number
    // Four threads instead of six, for a feeder with no window that runs all day: the decoder
    // tells each report itself, and one sender sends both the keep-alives and the time. What
    // reaches the device and the front-end, and in which order, stays the same.
    bool fewerThreads = false;
    // The first keep-alive and time sync of every session go out as soon as it starts, not one
    // period later: for a feeder whose restart must leave the device unfed as briefly as it
    // can, and whose device may come back from a machine's sleep after the wake was told.
    bool feedAtStart = false;
};

class Session {
  public:
    // What a session uses of its link, which outlives it.
    struct Deps {
        LinkEvents& events; // the link's gate
        Scheduler& blinker;
        LineSync& line;
        // Keep-alives and time syncs go out while it holds; checked again once the line is the
        // sender's, so a frame sent under it never follows the write of whoever cleared it.
        const std::atomic<bool>& feeding;
        // Called on the watcher's thread once the decoder failed; true when the link claimed
        // this session's end as a lost link, so the watcher stops the workers.
        std::function<bool(Session&)> lost;
    };

    // Starts the threads. The first keep-alive and time sync go out one period after the start,
    // or at once with `feedAtOnce` (a device that came back after a lost link went unfed
    // meanwhile, and may have lost its clock with its power).
    Session(std::shared_ptr<Port> port, const SessionOptions& opt, Deps deps,
            bool feedAtOnce = false);
    // Closes the port and joins every thread, the watcher first.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Queues a command (addr 2); false when the queue is full.
    bool command(ByteView msg) { return commands_.push(msg); }
    // Queues a keep-alive and a time sync with the time now, ahead of their ticks, behind the
    // commands already queued; false when the queue refused them.
    bool feedNow();
    // Stops the reader and the senders (their stop signals are rendezvous: this returns once
    // each has taken its signal) after cancelling a write in progress, which would otherwise
    // hold its sender until its time-out. Called by exactly one path per session.
    void stopWorkers();
    // Closes the port, which ends the decoder and so wakes the watcher.
    void close() { port_->close(); }
    // The watcher has ended: every thread joins at once.
    bool finished() const { return finished_.load(); }

  private:
    void watch(std::stop_token st);
    void onFrame(ByteView frame); // the reader's work, on the decoder's thread (fewerThreads)

    const std::shared_ptr<Port> port_;
    const SessionOptions& opt_;
    Deps deps_;
    ReaderOptions readerOpt_;
    Chan<Bytes> fromDevCh_;
    Chan<Unit> slipDecErr_;
    Chan<Unit> quit_reader_;
    Chan<Unit> quit_tickerPerioder_;
    Chan<Unit> quit_tickerTimesyncer_;
    std::atomic<bool> finished_{false};
    std::mutex frameM_;   // held through each frame the decoder tells (fewerThreads)
    bool telling_ = true; // false once the workers were stopped; under frameM_
    CommandQueue commands_;
    // Joined in reverse order, the watcher first: it may still be stopping the other workers.
    std::jthread reader_, decoder_, perioder_, timesyncer_, watcher_;
};

} // namespace kelp6
