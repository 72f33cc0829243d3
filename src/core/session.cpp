#include "core/session.h"

#include "core/ticker.h"
#include "slip/slip.h"
#include "utils/log.h"

#include <condition_variable>
#include <deque>
#include <thread>
#include <unistd.h>

namespace kelp6 {

struct Link::Session {
    std::shared_ptr<Port> port;
    Chan<Bytes> fromDevCh;
    Chan<Unit> slipDecErr;
    Chan<Unit> quit_reader;
    Chan<Unit> quit_tickerPerioder;
    Chan<Unit> quit_tickerTimesyncer;
    std::atomic<bool> finished{false};
    std::mutex commandsMutex;
    std::condition_variable_any commandsReady;
    std::deque<Bytes> commands;
    // Joined in reverse order, the watcher first: it may still be stopping the other workers.
    std::jthread reader, decoder, perioder, timesyncer, commander, watcher;
};

namespace {

using MessageAt = Bytes (*)(std::chrono::system_clock::time_point);

// Sends the message of each tick until a stop signal arrives on `quit`. The stop signal is
// only taken between two sends; one that is waiting goes before an overdue tick, so a device
// that stopped reading (every write running into its time-out) delays a stop by one write.
void periodicSender(Chan<Unit>& quit, std::chrono::milliseconds period,
                    const std::shared_ptr<Port>& port, MessageAt message, std::uint8_t addr,
                    const char* quitLine,
                    const std::function<std::chrono::system_clock::time_point()>& wallClock,
                    std::stop_token st) {
    struct CloseQuit {
        Chan<Unit>& ch;
        ~CloseQuit() { ch.close(); }
    } closeQuit{quit};
    Ticker ticker(period, Ticker::clock::now());
    for (;;) {
        std::optional<Unit> stop;
        const auto w = quit.recvUntil(ticker.due(), st, stop);
        if (w == Chan<Unit>::Wait::stopped) return;
        if (w == Chan<Unit>::Wait::item) {
            logPrintln(quitLine);
            return;
        }
        const auto now = Ticker::clock::now();
        const auto due = ticker.take(now);
        const auto moment =
            wallClock() -
            std::chrono::duration_cast<std::chrono::system_clock::duration>(now - due);
        send(message(moment), addr, port);
    }
}

// Sends the queued commands in order until stopped.
void commandSender(std::mutex& m, std::condition_variable_any& ready, std::deque<Bytes>& queue,
                   const std::shared_ptr<Port>& port, std::stop_token st) {
    std::unique_lock lock(m);
    while (ready.wait(lock, st, [&] { return !queue.empty(); })) {
        const Bytes msg = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        send(msg, addrCommand, port);
        lock.lock();
    }
}

Bytes keepAliveAt(std::chrono::system_clock::time_point) {
    return keepAliveMsg();
}

Bytes timeSyncAt(std::chrono::system_clock::time_point moment) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(moment.time_since_epoch()).count();
    return timeSyncMsg(static_cast<std::uint64_t>(secs));
}

} // namespace

Link::Link(View& view, Scheduler& blinker, SessionOptions opt, Connector connector)
    : view_(view), blinker_(blinker), opt_(std::move(opt)), connector_(std::move(connector)) {}

Link::~Link() {
    std::list<std::unique_ptr<Session>> sessions;
    {
        std::lock_guard lock(m_);
        sessions.swap(sessions_);
        current_ = nullptr;
    }
    for (auto& s : sessions)
        s->port->close();
    sessions.clear(); // jthreads: stop requested, then joined
}

void Link::setPortName(std::string name) {
    std::lock_guard lock(m_);
    portName_ = std::move(name);
}

std::string Link::portName() const {
    std::lock_guard lock(m_);
    return portName_;
}

void Link::reapLocked() {
    // A finished session has been torn down and its watcher has ended: its threads join at once.
    sessions_.remove_if([&](const std::unique_ptr<Session>& s) {
        if (!s->finished.load()) return false;
        if (s.get() == current_) current_ = nullptr;
        return true;
    });
}

Link::DeviceId Link::identify(const std::string& name) const {
    DeviceId id{{}, name};
    if (!opt_.enumerate) return id;
    const Enumeration e = opt_.enumerate();
    if (const PortInfo* p = e.ok ? findPort(e.ports, name) : nullptr) id.serial = p->serial;
    return id;
}

bool Link::connectAttempt() {
    const std::string name = portName();
    ConnectResult r = connector_(name);
    ser_.set(r.port);
    if (!r.port) {
        std::lock_guard lock(m_);
        view_.showCannotConnect();
        view_.setTitle(titleNotConnected);
        return false;
    }
    DeviceId id = identify(name);
    std::lock_guard lock(m_);
    device_ = std::move(id);
    startSessionLocked(name, r.port);
    return true;
}

void Link::startSessionLocked(const std::string& name, std::shared_ptr<Port> port) {
    reapLocked();
    awaiting_ = false;
    connected_.store(true);
    view_.savePort(name);

    auto owned = std::make_unique<Session>();
    Session& s = *owned;
    s.port = std::move(port);
    view_.setConnectIcon(true);
    s.reader = std::jthread([this, &s](std::stop_token st) {
        reader(s.quit_reader, s.fromDevCh, view_, blinker_, opt_.reader, st);
    });
    s.decoder = std::jthread([this, &s](std::stop_token st) {
        slipDec(s.port, s.fromDevCh, s.slipDecErr, st, opt_.firstReadDelay);
    });
    view_.setActivityEnabled(true);
    view_.setMenuEnabled(true);
    s.perioder = std::jthread([this, &s](std::stop_token st) {
        periodicSender(s.quit_tickerPerioder, opt_.keepAlivePeriod, s.port, keepAliveAt,
                       addrCommand, "tickerPerioder quit", opt_.wallClock, st);
    });
    s.timesyncer = std::jthread([this, &s](std::stop_token st) {
        periodicSender(s.quit_tickerTimesyncer, opt_.timeSyncPeriod, s.port, timeSyncAt,
                       addrTimeSync, "tickerTimesyncer quit", opt_.wallClock, st);
    });
    s.commander = std::jthread([&s](std::stop_token st) {
        commandSender(s.commandsMutex, s.commandsReady, s.commands, s.port, st);
    });
    view_.setTitle(titleConnected);
    current_ = &s;
    sessions_.push_back(std::move(owned));
    s.watcher = std::jthread([this, &s](std::stop_token st) { watch(s, st); });
}

void Link::command(ByteView msg) {
    std::unique_lock lock(m_);
    if (connected_.load() && current_) {
        Session& s = *current_;
        std::lock_guard queue(s.commandsMutex);
        if (s.commands.size() < commandQueueLimit) {
            s.commands.emplace_back(msg.begin(), msg.end());
            s.commandsReady.notify_one();
            return;
        }
        lock.unlock();
        printLine(commandsWaitingText);
        view_.commandRefused(commandsWaitingText);
        return;
    }
    lock.unlock();
    send(msg, addrCommand, ser_.get()); // no session: fails at once on the closed port
}

void Link::setAutoReconnect(bool on) {
    std::lock_guard lock(m_);
    autoReconnect_ = on;
    if (!on) awaiting_ = false;
}

void Link::awaitDevice() {
    std::lock_guard lock(m_);
    if (!autoReconnect_ || connected_.load() || portName_.empty()) return;
    device_ = {{}, portName_};
    awaiting_ = true;
}

std::string Link::deviceSerial() const {
    std::lock_guard lock(m_);
    return device_.serial;
}

bool Link::awaitingDevice() const {
    std::lock_guard lock(m_);
    return awaiting_;
}

bool Link::reconnectIfBack() {
    DeviceId want;
    {
        std::lock_guard lock(m_);
        if (!awaiting_ || connected_.load()) return false;
        want = device_;
    }
    std::string name;
    if (!want.serial.empty()) {
        // The same device under whatever name it has now.
        const Enumeration e = opt_.enumerate ? opt_.enumerate() : Enumeration{};
        for (const PortInfo& p : e.ports)
            if (p.serial == want.serial) name = p.name;
    } else if (::access(want.name.c_str(), F_OK) == 0) {
        name = want.name;
    }
    if (name.empty()) return false;
    ConnectResult r = connector_(name);
    if (!r.port) return false; // not ready yet, or held by another program: try again later
    std::lock_guard lock(m_);
    if (!awaiting_ || connected_.load()) { // a user action came first
        r.port->close();
        return false;
    }
    portName_ = name;
    ser_.set(r.port);
    device_.name = name;
    startSessionLocked(name, r.port);
    logPrintln("Reconnected to", name);
    view_.reconnected(name);
    return true;
}

void Link::stopWorkers(Session& s) {
    // A write waiting on a device that stopped reading would hold its sender, and so the stop
    // signal, until its time-out: fail it now, the port is being closed anyway.
    s.port->cancelWrites();
    // Each signal is a rendezvous: it completes once the worker has taken it. A worker that
    // already ended has closed its channel, so the send cannot wait for ever.
    s.quit_reader.send(Unit{});
    s.quit_tickerPerioder.send(Unit{});
    s.quit_tickerTimesyncer.send(Unit{});
    s.commander.request_stop();
    s.reader.join();
    s.perioder.join();
    s.timesyncer.join();
    s.commander.join();
}

void Link::watch(Session& s, std::stop_token st) {
    if (!s.slipDecErr.recv(st)) return;
    bool claimed = false;
    {
        std::lock_guard lock(m_);
        if (current_ == &s) {
            bool expected = true;
            claimed = connected_.compare_exchange_strong(expected, false);
            view_.setActivityEnabled(false);
            view_.setMenuEnabled(false);
            view_.setTitle(titleNotConnected);
            view_.setConnectIcon(false);
            if (claimed && autoReconnect_) awaiting_ = true;
            if (claimed) view_.linkLost();
        }
    }
    if (claimed) stopWorkers(s);
    s.port->close();
    s.finished.store(true);
}

void Link::toggle() {
    Session* s = nullptr;
    {
        std::lock_guard lock(m_);
        bool expected = true;
        if (connected_.compare_exchange_strong(expected, false)) {
            s = current_;
            view_.setActivityEnabled(false);
            view_.setMenuEnabled(false);
            view_.setConnectIcon(false);
        } else if (portName_.empty()) {
            return;
        }
    }
    if (!s) {
        connectAttempt();
        return;
    }
    stopWorkers(*s);
    s->port->close();
}

void Link::exitStop() {
    Session* s = nullptr;
    {
        std::lock_guard lock(m_);
        bool expected = true;
        if (connected_.compare_exchange_strong(expected, false)) s = current_;
    }
    if (!s) return;
    stopWorkers(*s);
    s->port->close();
}

} // namespace kelp6
