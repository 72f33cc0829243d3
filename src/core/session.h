#pragma once
// The link session: connect attempts, the workers of a session (reader, decoder, keep-alive
// and time-sync senders, failure watcher), the user disconnect, a lost link and the exit stop.
//
// Each session has its own channels and threads, so nothing of one session reaches another.
// Commands from the window go through a small queue to the session's own command sender, so
// the UI thread never waits on the port; stopping a session cancels a write in progress.
//
// After a lost link (never after a user disconnect) the link waits for the same device: the
// same USB serial number under whatever port name, or the same port name when the device
// reports no serial number. The front-end calls reconnectIfBack() on hot-plug events and on a
// slow timer while awaitingDevice() holds.
// The teardown is claimed by whichever path changes `connected` from true to false; only that
// path stops the workers. Every view call of the session is made under one lock, so a view that
// queues its calls applies them in a consistent order, and a late failure watcher of an older
// session never touches the window.
#include "core/ports.h"
#include "core/reader.h"
#include "core/serial_port.h"
#include "core/view.h"
#include "slip/port.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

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
};

// Commands waiting for the session's command sender; more are refused with a printed line.
inline constexpr std::size_t commandQueueLimit = 16;
inline constexpr const char* commandsWaitingText =
    "Too many commands waiting: the device is not reading";

using Connector = std::function<ConnectResult(const std::string&)>;

class Link {
  public:
    Link(View& view, Scheduler& blinker, SessionOptions opt = {},
         Connector connector = connectPort);
    // Closes the port of a session still running and joins every thread.
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Opens portName and starts a session; on failure asks the view for the "Cannot connect"
    // dialog and sets the title "(not connected)". True when the session started.
    bool connectAttempt();
    // The connect toggle: a user disconnect during a session, else a connect attempt when a
    // port name is set, else nothing.
    void toggle();
    // At program exit: stops the workers and closes the port if a session runs.
    void exitStop();

    // Sends a command of the menu (addr 2) through the session's command sender and returns at
    // once. Without a session the send fails at once and prints its line, as any failed send.
    void command(ByteView msg);

    // Reconnecting by itself after a lost link; on by default. Turning it off ends a wait.
    void setAutoReconnect(bool on);
    // Starts waiting for the device of the current port name (the start-up attempt failed).
    void awaitDevice();
    bool awaitingDevice() const;
    // The USB serial number of the device of the current or last session; empty if none.
    std::string deviceSerial() const;
    // When the awaited device is back, opens it and starts a session without any dialog, logs
    // "Reconnected to <name>" and tells the view. True when a session started.
    bool reconnectIfBack();

    void setPortName(std::string name);
    std::string portName() const;
    bool connected() const { return connected_.load(); }
    PortRef& ser() { return ser_; }

  private:
    friend struct LinkProbe; // lets tests count the sessions not yet joined
    struct Session;
    struct DeviceId {
        std::string serial; // USB serial number, when the device reports one
        std::string name;   // the port name it was opened by
    };
    void startSessionLocked(const std::string& name, std::shared_ptr<Port> port);
    DeviceId identify(const std::string& name) const;
    void stopWorkers(Session& s);
    void watch(Session& s, std::stop_token st);
    void reapLocked();

    View& view_;
    Scheduler& blinker_;
    const SessionOptions opt_;
    const Connector connector_;
    PortRef ser_;
    std::atomic<bool> connected_{false};
    mutable std::mutex m_;
    std::string portName_;
    bool autoReconnect_ = true;
    bool awaiting_ = false;
    DeviceId device_;
    Session* current_ = nullptr;
    std::list<std::unique_ptr<Session>> sessions_;
};

} // namespace kelp6
