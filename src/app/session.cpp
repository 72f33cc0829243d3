#include "app/session.h"

#include "app/ticker.h"
#include "slip/slip.h"
#include "utils/log.h"

#include <thread>

namespace kelp6 {

struct Link::Session {
    std::shared_ptr<Port> port;
    Chan<Bytes> fromDevCh;
    Chan<Unit> slipDecErr;
    Chan<Unit> quit_reader;
    Chan<Unit> quit_tickerPerioder;
    Chan<Unit> quit_tickerTimesyncer;
    std::atomic<bool> finished{false};
    // Joined in reverse order, the watcher first: it may still be stopping the other workers.
    std::jthread reader, decoder, perioder, timesyncer, watcher;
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

std::size_t Link::sessionsAlive() {
    std::lock_guard lock(m_);
    reapLocked();
    return sessions_.size();
}

void Link::reapLocked() {
    // A finished session has been torn down and its watcher has ended: its threads join at once.
    sessions_.remove_if([&](const std::unique_ptr<Session>& s) {
        if (!s->finished.load()) return false;
        if (s.get() == current_) current_ = nullptr;
        return true;
    });
}

bool Link::connectAttempt() {
    const std::string name = portName();
    ConnectResult r = connector_(name);
    ser_.set(r.port);
    std::lock_guard lock(m_);
    if (!r.port) {
        view_.showCannotConnect();
        view_.setTitle(titleNotConnected);
        return false;
    }
    reapLocked();
    connected_.store(true);
    view_.savePort(name);

    // Start the session's workers.
    auto owned = std::make_unique<Session>();
    Session& s = *owned;
    s.port = r.port;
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
    view_.setTitle(titleConnected);
    current_ = &s;
    sessions_.push_back(std::move(owned));
    s.watcher = std::jthread([this, &s](std::stop_token st) { watch(s, st); });
    return true;
}

void Link::stopWorkers(Session& s) {
    // Each signal is a rendezvous: it completes once the worker has taken it. A worker that
    // already ended has closed its channel, so the send cannot wait for ever.
    s.quit_reader.send(Unit{});
    s.quit_tickerPerioder.send(Unit{});
    s.quit_tickerTimesyncer.send(Unit{});
    s.reader.join();
    s.perioder.join();
    s.timesyncer.join();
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
