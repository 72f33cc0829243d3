#include "core/link.h"

#include "slip/slip.h"
#include "utils/log.h"

namespace kelp6 {
namespace {

bool sameDevice(const DeviceId& a, const DeviceId& b) {
    if (!a.serial.empty() && !b.serial.empty()) return a.serial == b.serial;
    return a.name == b.name;
}

} // namespace

const char* endCauseName(EndCause cause) {
    switch (cause) {
    case EndCause::user:
        return "user";
    case EndCause::lost:
        return "lost";
    case EndCause::exit:
        return "exit";
    case EndCause::cannotOpen:
        return "cannot open";
    }
    return "unknown";
}

Link::Link(LinkEvents& events, Scheduler& blinker, SessionOptions opt, Connector connector)
    : gateOwner_(std::make_shared<EventGate>(events)), gate_(*gateOwner_),
      blinker_(blinker, gateOwner_), opt_(std::move(opt)), connector_(std::move(connector)) {}

Link::~Link() {
    std::list<std::unique_ptr<Session>> sessions;
    {
        std::lock_guard lock(m_);
        sessions.swap(sessions_);
        current_ = nullptr;
    }
    sessions.clear(); // each closes its port and joins its threads
}

void Link::setPortName(std::string name) {
    std::lock_guard lock(m_);
    if (connected_.load() && name == device_.name) return; // the device of this session
    device_ = {{}, std::move(name)};
    picked_ = true;
    awaiting_ = false;
}

void Link::setDevice(DeviceId id) {
    std::lock_guard lock(m_);
    device_ = std::move(id);
    picked_ = false;
}

DeviceId Link::device() const {
    std::lock_guard lock(m_);
    return device_;
}

std::string Link::portName() const {
    std::lock_guard lock(m_);
    return device_.name;
}

std::string Link::deviceSerial() const {
    std::lock_guard lock(m_);
    return device_.serial;
}

void Link::reapLocked() {
    // A finished session has been torn down and its watcher has ended: its threads join at once.
    sessions_.remove_if([&](const std::unique_ptr<Session>& s) {
        if (!s->finished()) return false;
        if (s.get() == current_) current_ = nullptr;
        return true;
    });
}

bool Link::connectAttempt() {
    DeviceId want;
    bool picked;
    {
        std::lock_guard lock(m_);
        want = device_;
        picked = picked_;
    }
    const Enumeration e = opt_.enumerate ? opt_.enumerate() : Enumeration{false, {}, {}};
    // A port the user picked is opened by its name, whatever it is; a remembered device only
    // where it is found (core/device.h); with neither, the only KELP-6 attached.
    const std::string name = picked && !want.name.empty() ? want.name : locate(want, e).name;
    ConnectResult r = name.empty() ? ConnectResult{nullptr, "not found", ENOENT} : connector_(name);
    DeviceId id = identify(name, e);
    if (id.serial.empty()) id.serial = want.serial;
    return opened(r, name, std::move(id), false);
}

bool Link::reconnectIfBack(const Enumeration& e) {
    DeviceId want;
    {
        std::lock_guard lock(m_);
        if (!awaiting_ || connected_.load()) return false;
        want = device_;
    }
    const Located at = locate(want, e);
    if (at.name.empty()) {
        lastError_.store(0); // nothing there to open
        return false;
    }
    ConnectResult r = connector_(at.name);
    if (!r.port) { // not ready yet, or held by another program: tried again later
        lastError_.store(r.err);
        return false;
    }
    DeviceId id = identify(at.name, e);
    if (id.serial.empty()) id.serial = want.serial;
    return opened(r, at.name, std::move(id), true);
}

// The end of an attempt: a session started, or the failure told.
bool Link::opened(ConnectResult& r, const std::string& name, DeviceId id, bool silent) {
    std::lock_guard lock(m_);
    if (silent && (!awaiting_ || connected_.load())) { // a user action came first
        r.port->close();
        return false;
    }
    ser_.set(r.port);
    if (!r.port) {
        lastError_.store(r.err);
        gate_.disconnected(EndCause::cannotOpen, r.err);
        return false;
    }
    lastError_.store(0);
    startSessionLocked(name, r.port, std::move(id), silent);
    if (silent) logPrintln("Reconnected to", name);
    return true;
}

void Link::startSessionLocked(const std::string& name, std::shared_ptr<Port> port, DeviceId id,
                              bool back) {
    reapLocked();
    awaiting_ = false;
    if (!sameDevice(id, lineDevice_)) line_.reset(); // what was known of the line was another's
    lineDevice_ = id;
    device_ = std::move(id);
    picked_ = false; // known now: found by its serial number from here on
    connected_.store(true);
    gate_.connected(name, device_.serial, back);
    auto s = std::make_unique<Session>(
        std::move(port), opt_,
        Session::Deps{gate_, blinker_, line_, sending_, [this](Session& s) { return onLost(s); }},
        back);
    current_ = s.get();
    sessions_.push_back(std::move(s));
}

bool Link::onLost(Session& s) {
    std::lock_guard lock(m_);
    if (current_ != &s) return false;
    bool expected = true;
    const bool claimed = connected_.compare_exchange_strong(expected, false);
    if (claimed) awaiting_ = autoReconnect_;
    if (!claimed) return false; // ended by the user or the exit, which told it
    logWarning("Lost the link to", device_.name + (awaiting_ ? "; waiting for the device" : ""));
    gate_.with([&](LinkEvents& e) {
        e.disconnected(EndCause::lost, 0);
        if (awaiting_) e.waiting();
    });
    return true;
}

bool Link::endSession(EndCause cause) {
    Session* s = nullptr;
    {
        std::lock_guard lock(m_);
        bool expected = true;
        if (!connected_.compare_exchange_strong(expected, false)) return false;
        s = current_;
        gate_.disconnected(cause, 0);
    }
    if (!s) return false;
    s->stopWorkers();
    s->close();
    return true;
}

void Link::toggle() {
    if (endSession(EndCause::user)) return;
    {
        std::lock_guard lock(m_);
        if (device_.empty()) return;
    }
    connectAttempt();
}

void Link::exitStop() {
    endSession(EndCause::exit);
}

bool Link::command(ByteView msg) {
    std::unique_lock lock(m_);
    if (connected_.load() && current_) {
        if (current_->command(msg)) return true;
        lock.unlock();
        printLine(commandsWaitingText);
        gate_.commandRefused(commandsWaitingText);
        return false;
    }
    lock.unlock();
    send(msg, addrCommand, ser_.get()); // no session: fails at once on the closed port
    return false;
}

void Link::setFeeding(bool on) {
    bool changed;
    {
        std::lock_guard lock(feedM_);
        changed = feeding_.exchange(on) != on;
        sending_.store(on && armed_.load());
    }
    if (changed) gate_.keepAlivesWithheld(!on);
}

Link::Disarm Link::disarm(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    {
        std::lock_guard lock(feedM_);
        armed_.store(false);
        sending_.store(false);
    }
    if (!connected_.load()) return Disarm::notConnected;
    // From here on no keep-alive is written: one whose sender saw feeding on has gone out
    // already, or waits for the line and then finds it off (LineSync::send's gate).
    const std::uint64_t seen = gate_.reportsOf('S');
    if (!command(Bytes{'S'})) return Disarm::noAnswer;
    return gate_.waitForReport('S', seen, deadline) ? Disarm::confirmed : Disarm::noAnswer;
}

void Link::rearm() {
    {
        std::lock_guard lock(feedM_);
        armed_.store(true);
        sending_.store(feeding_.load());
    }
    std::lock_guard lock(m_);
    if (connected_.load() && current_ && sending_.load()) current_->feedNow();
}

void Link::setAutoReconnect(bool on) {
    std::lock_guard lock(m_);
    autoReconnect_ = on;
    if (!on) awaiting_ = false;
}

void Link::awaitDevice() {
    std::lock_guard lock(m_);
    if (!autoReconnect_ || connected_.load() || awaiting_) return;
    awaiting_ = true;
    gate_.waiting();
}

bool Link::awaitingDevice() const {
    std::lock_guard lock(m_);
    return awaiting_;
}

} // namespace kelp6
