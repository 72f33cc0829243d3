#include "core/session.h"

#include "core/ticker.h"
#include "slip/slip.h"
#include "utils/log.h"
#include "utils/thread_name.h"

#include <algorithm>
#include <span>

namespace kelp6 {
namespace {

using MessageAt = Bytes (*)(std::chrono::system_clock::time_point);

struct Feed {
    MessageAt message;
    std::uint8_t addr;
    LineSync::Kind kind;
    const char* quitLine;
};

// One feed's ticks.
struct Timed {
    const Feed& feed;
    Ticker ticker;
};

// Sends the message of each tick, while feeding is on, until a stop signal arrives on `quit`.
// The stop signal is only taken between two sends; one that is waiting goes before an overdue
// tick, so a device that stopped reading (every write running into its time-out) delays a stop
// by one write at most. Feeds due at the same moment go in the order given.
void periodicSender(Chan<Unit>& quit, std::span<Timed> feeds, Port& port, LineSync& line,
                    const std::atomic<bool>& feeding,
                    const std::function<std::chrono::system_clock::time_point()>& wallClock,
                    std::stop_token st) {
    struct CloseQuit {
        Chan<Unit>& ch;
        ~CloseQuit() { ch.close(); }
    } closeQuit{quit};
    for (;;) {
        auto due = Ticker::clock::time_point::max();
        for (const Timed& t : feeds)
            due = std::min(due, t.ticker.due());
        std::optional<Unit> stop;
        const auto w = quit.recvUntil(due, st, stop);
        if (w == Chan<Unit>::Wait::stopped) return;
        if (w == Chan<Unit>::Wait::item) {
            for (const Timed& t : feeds)
                logDebug(t.feed.quitLine);
            return;
        }
        const auto now = Ticker::clock::now();
        for (Timed& t : feeds) {
            if (now < t.ticker.due()) continue;
            const auto tickDue = t.ticker.take(now);
            if (!feeding.load()) continue;
            const auto moment =
                wallClock() -
                std::chrono::duration_cast<std::chrono::system_clock::duration>(now - tickDue);
            // Checked again once the line is this sender's: feeding may have stopped meanwhile.
            line.send(port, t.feed.message(moment), t.feed.addr, t.feed.kind, &feeding);
        }
    }
}

// The first tick falls due one period after the start.
Ticker ticker(std::chrono::milliseconds period) {
    return Ticker(period, Ticker::clock::now());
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
      commands_([this](const Outgoing& out) {
          deps_.line.send(*port_, out.msg, out.addr, out.kind, out.feed ? &deps_.feeding : nullptr);
      }) {
    readerOpt_.answered = [this] { deps_.line.answered(); };
    feedAtOnce = feedAtOnce || opt_.feedAtStart;
    if (opt_.fewerThreads) {
        // The reader and the time-sync sender do not run: their stop signals find them ended.
        quit_reader_.close();
        quit_tickerTimesyncer_.close();
        decoder_ = std::jthread([this](std::stop_token st) {
            nameThisThread("kelp6-decoder");
            slipDec(
                port_, [this](ByteView f) { onFrame(f); }, slipDecErr_, st, opt_.firstReadDelay);
        });
        perioder_ = std::jthread([this](std::stop_token st) {
            nameThisThread("kelp6-periodic"); // keep-alives and time syncs
            Timed feeds[] = {{keepAliveFeed, ticker(opt_.keepAlivePeriod)},
                             {timeSyncFeed, ticker(opt_.timeSyncPeriod)}};
            periodicSender(quit_tickerPerioder_, feeds, *port_, deps_.line, deps_.feeding,
                           opt_.wallClock, st);
        });
    } else {
        reader_ = std::jthread([this](std::stop_token st) {
            nameThisThread("kelp6-reader");
            reader(quit_reader_, fromDevCh_, deps_.events, deps_.blinker, readerOpt_, st);
        });
        decoder_ = std::jthread([this](std::stop_token st) {
            nameThisThread("kelp6-decoder");
            slipDec(port_, fromDevCh_, slipDecErr_, st, opt_.firstReadDelay);
        });
        perioder_ = std::jthread([this](std::stop_token st) {
            nameThisThread("kelp6-keepalive");
            Timed feeds[] = {{keepAliveFeed, ticker(opt_.keepAlivePeriod)}};
            periodicSender(quit_tickerPerioder_, feeds, *port_, deps_.line, deps_.feeding,
                           opt_.wallClock, st);
        });
        timesyncer_ = std::jthread([this](std::stop_token st) {
            nameThisThread("kelp6-timesync");
            Timed feeds[] = {{timeSyncFeed, ticker(opt_.timeSyncPeriod)}};
            periodicSender(quit_tickerTimesyncer_, feeds, *port_, deps_.line, deps_.feeding,
                           opt_.wallClock, st);
        });
    }
    watcher_ = std::jthread([this](std::stop_token st) {
        nameThisThread("kelp6-watcher");
        watch(st);
    });
    // Through the command queue, so the keep-alive comes first and the time right after it,
    // whichever threads send the ticks; the ticks then come a period later.
    if (feedAtOnce) feedNow();
}

bool Session::feedNow() {
    const bool keepAlive =
        commands_.pushFeed({keepAliveMsg(), addrCommand, LineSync::Kind::keepAlive});
    return commands_.pushFeed(
               {timeSyncAt(opt_.wallClock()), addrTimeSync, LineSync::Kind::other}) &&
           keepAlive;
}

void Session::onFrame(ByteView frame) {
    std::lock_guard lock(frameM_);
    if (telling_) handleFrame(frame, deps_.events, deps_.blinker, readerOpt_);
}

Session::~Session() {
    port_->close();
}

void Session::stopWorkers() {
    port_->cancelWrites();
    // A worker that already ended has closed its channel, so no send waits for ever.
    quit_reader_.send(Unit{});
    if (opt_.fewerThreads) {
        // As the reader would: the frame being told is finished, and no other follows.
        std::lock_guard lock(frameM_);
        telling_ = false;
        logDebug("reader quit");
    }
    quit_tickerPerioder_.send(Unit{});
    quit_tickerTimesyncer_.send(Unit{});
    commands_.stop();
    if (reader_.joinable()) reader_.join();
    perioder_.join();
    if (timesyncer_.joinable()) timesyncer_.join();
}

void Session::watch(std::stop_token st) {
    if (!slipDecErr_.recv(st)) return;
    if (deps_.lost(*this)) stopWorkers();
    port_->close();
    finished_.store(true);
}

} // namespace kelp6
