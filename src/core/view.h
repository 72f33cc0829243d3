#pragma once
// What the link session and the reader need of the window. The Qt window implements it by
// queueing each call to the UI thread, in the order the calls are made; tests record them.
#include "utils/bytes.h"

#include <chrono>
#include <functional>
#include <string>

namespace kelp6 {

class View {
  public:
    virtual ~View() = default;
    virtual void setGridText(const std::string& text) = 0;
    virtual void setActivity(bool checked) = 0;        // btnAct icon: checked or empty radio
    virtual void setActivityEnabled(bool enabled) = 0; // btnAct
    virtual void setMenuEnabled(bool enabled) = 0;     // menuBtn
    virtual void setTitle(const std::string& title) = 0;
    virtual void setConnectIcon(bool session) = 0; // cancel icon during a session, else confirm
    virtual void showCannotConnect() = 0;          // the "Cannot connect" dialog, not waited for
    // The device of a session that started: the "Port" preference, and the serial number
    // (empty when the device reports none) that tells the device under another name.
    virtual void savePort(const std::string& portName, const std::string& serial) = 0;
    // A report of a known letter arrived (its payload, letter first), before it is shown.
    virtual void reportReceived(ByteView payload) { (void)payload; }
    // The link was lost (not ended by the user or the exit); the title has been set already.
    virtual void linkLost() {}
    // A session started by itself on the device that was awaited, now at `portName`.
    virtual void reconnected(const std::string& portName) { (void)portName; }
    // A command was refused because commandQueueLimit commands wait for a device that is not
    // reading; `text` says so. The line on standard output has been printed already.
    virtual void commandRefused(const std::string& text) { (void)text; }
};

// A View that ignores every call: a base for front-ends and observers that use only some.
class IgnoringView : public View {
  public:
    void setGridText(const std::string&) override {}
    void setActivity(bool) override {}
    void setActivityEnabled(bool) override {}
    void setMenuEnabled(bool) override {}
    void setTitle(const std::string&) override {}
    void setConnectIcon(bool) override {}
    void showCannotConnect() override {}
    void savePort(const std::string&, const std::string&) override {}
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

inline constexpr const char* titleIdle = "Monitor KELP-6";
inline constexpr const char* titleConnected = "Monitor KELP-6 (connected)";
inline constexpr const char* titleNotConnected = "Monitor KELP-6 (not connected)";

} // namespace kelp6
