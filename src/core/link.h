#pragma once
// The link to one KELP-6, as a front-end drives it: connect attempts, the connect toggle, the
// exit stop, commands, and waiting for the device after a lost link. Sessions (core/session.h)
// come and go; the link keeps what outlives them: the device it means (core/device.h), the state
// of the device's framing (core/line_sync.h), whether it waits for its device, and whether
// feeding is on.
//
// The end of a session is claimed by whichever path changes `connected` from true to false: the
// user's disconnect, the exit stop, or the watcher after a lost link; only that path stops the
// workers. State changes and the events that tell them are made together under the link's lock,
// so the watcher of a session that is no longer current tells nothing. Every event of the link
// and its sessions goes through one EventGate.
//
// connectAttempt, toggle, exitStop and reconnectIfBack are made from one thread, the
// front-end's; command, setFeeding and the queries may come from any thread.
#include "core/device.h"
#include "core/event_gate.h"
#include "core/line_sync.h"
#include "core/serial_port.h"
#include "core/session.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace kelp6 {

using Connector = std::function<ConnectResult(const std::string&)>;

class Link {
  public:
    Link(LinkEvents& events, Scheduler& blinker, SessionOptions opt = {},
         Connector connector = connectPort);
    // Closes the port of a session still running and joins every thread.
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Opens the device and starts a session: its serial number under whatever name it has,
    // else its port name. On failure tells disconnected(cannotOpen, errno). True when the
    // session started.
    bool connectAttempt();
    // The connect toggle: a user disconnect during a session, else a connect attempt when a
    // device is set, else nothing.
    void toggle();
    // At program exit: stops the workers and closes the port if a session runs.
    void exitStop();
    // Sends a command of the menu (addr 2) through the session's command sender and returns at
    // once; refused with a printed line when commandQueueLimit wait. Without a session the send
    // fails at once and prints its line, as any failed send. True when it was queued.
    bool command(ByteView msg);

    // The port the user picked: the device is whatever is found there at the next connect,
    // which opens it whatever it is. It ends a wait for the device of a lost link.
    void setPortName(std::string name);
    // A device remembered by its serial number and name (either may be empty; both empty: the
    // only KELP-6 attached): opened only where core/device.h's locate() finds it.
    void setDevice(DeviceId id);
    DeviceId device() const;
    std::string portName() const;
    std::string deviceSerial() const;

    // Reconnecting by itself after a lost link; on by default. Turning it off ends a wait.
    void setAutoReconnect(bool on);
    // Starts waiting for the device (the start-up attempt failed, or there was none to make).
    void awaitDevice();
    bool awaitingDevice() const;
    // When the awaited device is in `e`, opens it and starts a session without any dialog,
    // logs "Reconnected to <name>" and tells connected(…, back). True when a session started.
    bool reconnectIfBack(const Enumeration& e);

    // Keep-alives and time syncs; on by default. Off stops them in this and every later session
    // until turned on again; commands still go out. A change is told as keepAlivesWithheld.
    void setFeeding(bool on);
    bool feeding() const { return feeding_.load(); }

    // Disarming: a planned stop or a sleep stops the device's timer, so that it does not reset
    // a machine that is only stopping or sleeping. disarm() stops the keep-alives and time syncs
    // of this and every later session (no frame of theirs follows), sends Stop timer and waits
    // up to `bound` for the device's answer. rearm() lets them go out again and, during a
    // session while feeding is on, sends a keep-alive and a time sync at once, which start the
    // device's timer again. Neither is told as an event: the caller knows. Any thread.
    enum class Disarm { notConnected, confirmed, noAnswer };
    Disarm disarm(std::chrono::milliseconds bound);
    void rearm();
    bool armed() const { return armed_.load(); }

    bool connected() const { return connected_.load(); }
    PortRef& ser() { return ser_; }
    LineSync& line() { return line_; }
    // errno of the last failed open (EBUSY: held by another program); 0 after a success.
    int lastConnectError() const { return lastError_.load(); }

  private:
    friend struct LinkProbe; // lets tests count the sessions not yet joined
    bool opened(ConnectResult& r, const std::string& name, DeviceId id, bool silent);
    // `back`: the device came back after a lost link; its first keep-alive goes out at once.
    void startSessionLocked(const std::string& name, std::shared_ptr<Port> port, DeviceId id,
                            bool back = false);
    bool onLost(Session& s);
    // Ends the session that the user or the exit stops: claims it and tells the front-end under
    // the lock, then stops its workers and closes its port outside it. False when none was up.
    bool endSession(EndCause cause);
    void reapLocked();

    // Shared with the blinks the reader schedules, which may come due after the link is gone:
    // they run only while the gate exists.
    const std::shared_ptr<EventGate> gateOwner_;
    EventGate& gate_;
    class GuardedScheduler final : public Scheduler {
      public:
        GuardedScheduler(Scheduler& inner, std::weak_ptr<EventGate> gate)
            : inner_(inner), gate_(std::move(gate)) {}
        void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
            inner_.after(delay, [gate = gate_, fn = std::move(fn)] {
                if (const auto alive = gate.lock()) fn();
            });
        }

      private:
        Scheduler& inner_;
        const std::weak_ptr<EventGate> gate_;
    } blinker_;
    const SessionOptions opt_;
    const Connector connector_;
    LineSync line_;
    std::atomic<bool> feeding_{true};
    std::atomic<bool> armed_{true};
    std::atomic<bool> sending_{true}; // feeding_ and armed_: what the sessions' senders follow
    std::mutex feedM_;                // orders the changes of the three
    PortRef ser_;
    std::atomic<bool> connected_{false};
    std::atomic<int> lastError_{0};
    mutable std::mutex m_;
    DeviceId device_;
    DeviceId lineDevice_; // the device whose framing line_ describes
    bool picked_ = false; // device_ is a port the user picked, not yet opened
    bool autoReconnect_ = true;
    bool awaiting_ = false;
    Session* current_ = nullptr;
    std::list<std::unique_ptr<Session>> sessions_;
};

} // namespace kelp6
