#include "core/session.h"

#include "core/ticker.h"
#include "slip/slip.h"
#include "utils/log.h"

namespace kelp6 {
namespace {

using MessageAt = Bytes (*)(std::chrono::system_clock::time_point);

struct Feed {
    MessageAt message;
    std::uint8_t addr;
    LineSync::Kind kind;
    const char* quitLine;
};

// Sends the message of each tick, while feeding is on, until a stop signal arrives on `quit`.
// The stop signal is only taken between two sends; one that is waiting goes before an overdue
// tick, so a device that stopped reading (every write running into its time-out) delays a stop
// by one write at most.
// With `atOnce` the first tick falls due at the start, else one period after it.
void periodicSender(Chan<Unit>& quit, std::chrono::milliseconds period, bool atOnce, Port& port,
                    LineSync& line, const std::atomic<bool>& feeding, const Feed& feed,
                    const std::function<std::chrono::system_clock::time_point()>& wallClock,
                    std::stop_token st) {
    struct CloseQuit {
        Chan<Unit>& ch;
        ~CloseQuit() { ch.close(); }
    } closeQuit{quit};
    Ticker ticker(period, Ticker::clock::now() - (atOnce ? period : std::chrono::milliseconds(0)));
    for (;;) {
        std::optional<Unit> stop;
        const auto w = quit.recvUntil(ticker.due(), st, stop);
        if (w == Chan<Unit>::Wait::stopped) return;
        if (w == Chan<Unit>::Wait::item) {
            logDebug(feed.quitLine);
            return;
        }
        const auto now = Ticker::clock::now();
        const auto due = ticker.take(now);
        if (!feeding.load()) continue;
        const auto moment =
            wallClock() -
            std::chrono::duration_cast<std::chrono::system_clock::duration>(now - due);
        line.send(port, feed.message(moment), feed.addr, feed.kind);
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

constexpr Feed keepAliveFeed{keepAliveAt, addrCommand, LineSync::Kind::keepAlive,
                             "tickerPerioder quit"};
constexpr Feed timeSyncFeed{timeSyncAt, addrTimeSync, LineSync::Kind::other,
                            "tickerTimesyncer quit"};

} // namespace

Session::Session(std::shared_ptr<Port> port, const SessionOptions& opt, Deps deps, bool feedAtOnce)
    : port_(std::move(port)), opt_(opt), deps_(std::move(deps)), readerOpt_(opt.reader),
      commands_([this](const Bytes& msg) {
          deps_.line.send(*port_, msg, addrCommand, LineSync::Kind::other);
      }) {
    readerOpt_.answered = [this] { deps_.line.answered(); };
    reader_ = std::jthread([this](std::stop_token st) {
        reader(quit_reader_, fromDevCh_, deps_.events, deps_.blinker, readerOpt_, st);
    });
    decoder_ = std::jthread([this](std::stop_token st) {
        slipDec(port_, fromDevCh_, slipDecErr_, st, opt_.firstReadDelay);
    });
    perioder_ = std::jthread([this, feedAtOnce](std::stop_token st) {
        periodicSender(quit_tickerPerioder_, opt_.keepAlivePeriod, feedAtOnce, *port_, deps_.line,
                       deps_.feeding, keepAliveFeed, opt_.wallClock, st);
    });
    timesyncer_ = std::jthread([this](std::stop_token st) {
        periodicSender(quit_tickerTimesyncer_, opt_.timeSyncPeriod, false, *port_, deps_.line,
                       deps_.feeding, timeSyncFeed, opt_.wallClock, st);
    });
    watcher_ = std::jthread([this](std::stop_token st) { watch(st); });
}

Session::~Session() {
    port_->close();
}

void Session::stopWorkers() {
    port_->cancelWrites();
    // A worker that already ended has closed its channel, so no send waits for ever.
    quit_reader_.send(Unit{});
    quit_tickerPerioder_.send(Unit{});
    quit_tickerTimesyncer_.send(Unit{});
    commands_.stop();
    reader_.join();
    perioder_.join();
    timesyncer_.join();
}

void Session::watch(std::stop_token st) {
    if (!slipDecErr_.recv(st)) return;
    if (deps_.lost(*this)) stopWorkers();
    port_->close();
    finished_.store(true);
}

} // namespace kelp6
