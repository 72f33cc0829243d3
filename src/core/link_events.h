#pragma once
// What happens to the link, told to its front-end: a session started or ended and why, the
// wait for a device, each report, the keep-alive answer's blink, a refused command, and the
// keep-alives held back. The front-end decides what to show of it (the window's titles, enabled
// states and the blink's length are the window's own). The window queues each call to its UI
// thread, in the order the calls are made; the feeder hands them to its loop and tells them, as
// they happen, to its bus (bus/feeder_bus.h), which is one more listener of this interface;
// tests record them.
#include "utils/bytes.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <utility>

namespace kelp6 {

// Why a session ended, or why none started.
enum class EndCause {
    user,       // the connect toggle
    lost,       // the port failed under the session: an unplug, a dead device
    exit,       // the program is stopping
    cannotOpen, // a connect attempt could not open the port (with its errno)
};
const char* endCauseName(EndCause cause);

class LinkEvents {
  public:
    virtual ~LinkEvents() = default;
    // A session started on `port` with the device whose serial number is `serial` (empty when
    // the device reports none). `back`: started by itself on the device awaited after a lost
    // link.
    virtual void connected(const std::string& port, const std::string& serial, bool back) = 0;
    // A session ended (or, with cannotOpen, an attempt failed with `err`).
    virtual void disconnected(EndCause cause, int err) = 0;
    // The link waits for its device to come back.
    virtual void waiting() {}
    // A report of a known letter arrived: its payload, letter first, and the wall-clock time.
    virtual void report(ByteView payload, std::time_t at) = 0;
    // The keep-alive answer's blink: on when an answer arrives, off a moment later.
    virtual void activity(bool on) { (void)on; }
    // A command was refused because commandQueueLimit commands wait for a device that is not
    // reading; `text` says so. The line on standard output has been printed already.
    virtual void commandRefused(const std::string& text) { (void)text; }
    // Keep-alives and time syncs are held back (true) or go out again (false).
    virtual void keepAlivesWithheld(bool withheld) { (void)withheld; }
};

// One of LinkEvents' calls as a value, for a front-end that carries it to a thread of its own.
struct LinkEvent {
    enum Kind { connected, disconnected, waiting, report, refused, withheld };
    LinkEvent() = default;
    explicit LinkEvent(Kind k) : kind(k) {}
    Kind kind = connected;
    std::string port, serial; // connected
    std::string text;         // refused
    bool flag = false;        // connected: back after a lost link; withheld: held back
    EndCause cause = EndCause::user;
    int err = 0;        // disconnected
    Bytes payload;      // report, letter first
    std::time_t at = 0; // report
};

// LinkEvents that makes each call a LinkEvent and hands it to `told`, on the thread that made
// the call, in the order of the calls. The activity blink is not told: it is the window's.
class LinkEventValues : public LinkEvents {
  public:
    virtual void told(LinkEvent e) = 0;

    void connected(const std::string& port, const std::string& serial, bool back) override {
        LinkEvent e(LinkEvent::connected);
        e.port = port;
        e.serial = serial;
        e.flag = back;
        told(std::move(e));
    }
    void disconnected(EndCause cause, int err) override {
        LinkEvent e(LinkEvent::disconnected);
        e.cause = cause;
        e.err = err;
        told(std::move(e));
    }
    void waiting() override { told(LinkEvent(LinkEvent::waiting)); }
    void report(ByteView payload, std::time_t at) override {
        LinkEvent e(LinkEvent::report);
        e.payload.assign(payload.begin(), payload.end());
        e.at = at;
        told(std::move(e));
    }
    void commandRefused(const std::string& text) override {
        LinkEvent e(LinkEvent::refused);
        e.text = text;
        told(std::move(e));
    }
    void keepAlivesWithheld(bool withheld) override {
        LinkEvent e(LinkEvent::withheld);
        e.flag = withheld;
        told(std::move(e));
    }
};

// LinkEvents that ignores every event: a base for front-ends that use only some.
class IgnoringEvents : public LinkEvents {
  public:
    void connected(const std::string&, const std::string&, bool) override {}
    void disconnected(EndCause, int) override {}
    void report(ByteView, std::time_t) override {}
};

// Runs a callback once after a delay, on a thread of the implementation's choice.
class Scheduler {
  public:
    virtual ~Scheduler() = default;
    virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

// A Scheduler that drops every callback: for front-ends that show no activity blink.
class NoBlink final : public Scheduler {
  public:
    void after(std::chrono::milliseconds, std::function<void()>) override {}
};

} // namespace kelp6
