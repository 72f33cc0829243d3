#include "service.h"

#include "choose.h"
#include "core/reconnector.h"
#include "feeder_bus.h"
#include "feeder_health.h"
#include "metrics_file.h"
#include "service_events.h"
#include "sleep_guard.h"
#include "slip/messages.h"
#include "systemd.h"
#include "systemd_watchdog.h"
#include "utils/log.h"
#include "utils/render.h"
#include "utils/state_writer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelp6::cli {
namespace {

using Clock = std::chrono::steady_clock;

std::string secondsText(std::chrono::milliseconds t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", std::chrono::duration<double>(t).count());
    return buf;
}

// A display block as one line: its non-empty lines joined.
std::string oneLine(const std::string& block) {
    std::string out;
    std::size_t start = 0;
    while (start <= block.size()) {
        const std::size_t end = std::min(block.find('\n', start), block.size());
        std::string line = block.substr(start, end - start);
        const std::size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos) {
            if (!out.empty()) out += " | ";
            out += line.substr(first);
        }
        start = end + 1;
    }
    return out;
}

// Reads what woke the loop through `p`, an eventfd or a signalfd; true when there was something.
bool drained(const pollfd& p) {
    if (p.fd < 0 || !(p.revents & POLLIN)) return false;
    char buf[128]; // a signalfd hands out one siginfo of 128 bytes at a time
    while (::read(p.fd, buf, sizeof buf) > 0) {
    }
    return true;
}

std::string listed(const std::vector<PortInfo>& ports) {
    std::string out;
    for (const PortInfo& p : ports)
        out += (out.empty() ? "" : ", ") + p.name + " (" +
               (p.serial.empty() ? std::string("no serial number") : p.serial) + ")";
    return out;
}

// How often the metrics file is written when nothing changes, so that its age tells a live
// feeder from a file left behind; with systemd's watchdog, at least once per its period.
constexpr auto metricsRefresh = std::chrono::seconds(30);
// How long a clean stop waits for the last files to reach the disk.
constexpr auto stopFlushWait = std::chrono::seconds(5);

// Keeps the feeder's code in memory: under memory pressure, or with a disk that hangs, a
// keep-alive must never wait for its code to be read back in. Pages are locked as they are first
// used, not the whole of every library, and only in the mappings made so far: the stacks and
// allocator arenas of threads started later are not, so a limit on locked memory can never make
// them fail. Without the right (an unprivileged user outside the unit) the feeder runs all the
// same. True when locked.
bool lockMemory() {
    if (::mlockall(MCL_CURRENT | MCL_ONFAULT) == 0) return true;
    logPriorityLine(Priority::notice, std::string("Cannot lock the feeder's code in memory (") +
                                          std::strerror(errno) +
                                          "): under memory pressure a keep-alive may wait for it "
                                          "to be read back in");
    return false;
}

// The code of the start (the command line's and the configuration's parsers, the libraries'
// set-up) runs once: it leaves the resident set before the feeder starts its link and its bus,
// and what the feeding goes on using comes back as it is used, locked again when it was. Only
// mappings that are unchanged copies of their files are dropped: one with pages of its own (text
// relocations, a debugger's breakpoints) is left as it is.
void dropStartupCode(bool relock) {
    std::FILE* smaps = std::fopen("/proc/self/smaps", "re");
    if (!smaps) return;
    struct Mapping {
        unsigned long from = 0, to = 0;
        bool code = false; // a file's code, not written to
        bool own = false;  // with pages of its own
    };
    std::vector<Mapping> mappings;
    char line[4096];
    while (std::fgets(line, sizeof line, smaps)) {
        unsigned long from = 0, to = 0, offset = 0, inode = 0, anonymous = 0;
        char perms[5] = {}, dev[16] = {};
        if (std::sscanf(line, "%lx-%lx %4s %lx %15s %lu", &from, &to, perms, &offset, dev,
                        &inode) == 6) {
            mappings.push_back({from, to, std::strcmp(perms, "r-xp") == 0 && inode != 0, false});
        } else if (std::sscanf(line, "Anonymous: %lu kB", &anonymous) == 1 && anonymous > 0 &&
                   !mappings.empty()) {
            mappings.back().own = true;
        }
    }
    std::fclose(smaps);
    bool relockFailed = false;
    for (const Mapping& m : mappings) {
        if (!m.code || m.own) continue;
        void* at = reinterpret_cast<void*>(m.from);
        const std::size_t length = m.to - m.from;
        if (relock) ::munlock(at, length);
        ::madvise(at, length, MADV_DONTNEED);
        if (relock && ::mlock2(at, length, MLOCK_ONFAULT) != 0) relockFailed = true;
    }
    if (relockFailed)
        logPriorityLine(Priority::notice, std::string("Cannot lock the feeder's code in memory "
                                                      "again after its start (") +
                                              std::strerror(errno) + ")");
}

class Feeder {
  public:
    explicit Feeder(const ServiceOptions& opt);
    ~Feeder() {
        events_.forwardTo({}); // the bus goes first of all the members; a late event stays here
        ::close(changed_);
    }
    // Until `stopFd` becomes readable; `reloadFd` readable reloads the health configuration.
    // `starting` runs first, before the link and the bus start.
    void run(int stopFd, int reloadFd, const std::function<void()>& starting);
    void stop();

  private:
    void start();
    void guardSleep();
    void beforeSleep();
    void afterSleep();
    void beforeShutdown();
    health::StopRecord disarmOnStop();
    void wakeLoop();
    void onEvent(ServiceEvents::Event& ev);
    void lookForDevice(bool hotplug);
    void noteSeveral();
    void noteOpenError();
    std::string portNotOpened() const;
    std::string status() const;
    std::string linkStatus() const;
    const char* guardState() const;
    void tellSystemd(Clock::time_point now);
    void writeMetrics();
    void updateBus();
    Clock::time_point nextDue(Clock::time_point now) const;

    const ServiceOptions& opt_;
    StateWriter writer_; // every file, off this loop; outlives what uses it
    ServiceEvents events_;
    NoBlink noBlink_;
    Link link_;
    Reconnector reconnector_;
    const int changed_; // an eventfd the health checks and the sleep guard wake the loop with
    FeederHealth health_;
    Metrics metrics_;
    std::chrono::milliseconds metricsEvery_ = metricsRefresh;
    std::string lastReport_ = "none yet";
    std::string lastStatus_;
    std::string severalLogged_;
    int openErrorLogged_ = 0;
    std::optional<Clock::duration> pingEvery_;
    Clock::time_point started_ = Clock::now();
    Clock::time_point nextPing_ = started_, nextPoll_ = started_, nextTemperature_ = started_;
    Clock::time_point nextMetrics_ = started_;
    std::shared_ptr<std::atomic<bool>> metricsFailing_ = // logged once, not at every change
        std::make_shared<std::atomic<bool>>(false);
    bool lost_ = false;                     // a link was lost: a session after it is a reconnect
    bool pollFailing_ = false;              // logged once
    std::atomic<bool> asleep_{false};       // disarmed for a sleep, until the wake
    std::atomic<bool> shuttingDown_{false}; // logind announced a planned shutdown
    FeederBusState busState_;
    // Last: their threads, which send commands through the link, end first.
    std::unique_ptr<FeederBus> bus_;
    std::unique_ptr<SleepGuard> sleepGuard_;
};

SessionOptions sessionOptions(const ServiceOptions& opt) {
    SessionOptions s;
    s.keepAlivePeriod = opt.keepAlivePeriod;
    s.timeSyncPeriod = opt.timeSyncPeriod;
    s.enumerate = opt.enumerate;
    s.fewerThreads = true;
    s.feedAtStart = true; // a restart leaves the device unfed only as long as it must
    return s;
}

Feeder::Feeder(const ServiceOptions& opt)
    : opt_(opt), events_(!opt.metricsFile.empty()), link_(events_, noBlink_, sessionOptions(opt)),
      reconnector_(link_, opt.enumerate, std::make_unique<UdevHotplug>(), opt.reconnectPoll),
      changed_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      health_(opt.health, link_, writer_, [this] { wakeLoop(); }) {
    // Inside the service's sandbox udev's events do not arrive; the poll finds the device.
    if (const auto timeout = watchdogTimeout()) {
        pingEvery_ = *timeout / 2;
        metricsEvery_ = std::min<std::chrono::milliseconds>(
            metricsEvery_, std::chrono::duration_cast<std::chrono::milliseconds>(*pingEvery_));
    }
    metrics_.port = opt.port;
    metrics_.serial = opt.serial;
    busState_.port = opt.port;
    busState_.serial = opt.serial;
    busState_.dryRun = opt.health.dryRun;
    busState_.lastReset = health_.lastResetText(); // what the start found: fixed for the run
}

void Feeder::wakeLoop() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(changed_, &one, sizeof one);
}

void Feeder::start() {
    if (opt_.guardSleep) guardSleep();
    if (!opt_.busName.empty()) {
        FeederBusOptions bo;
        bo.name = opt_.busName;
        bo.retryEvery = opt_.busRetry;
        bo.send = [this](std::uint8_t letter) { return link_.command(Bytes{letter}); };
        updateBus();
        bus_ = std::make_unique<FeederBus>(std::move(bo));
        bus_->update(busState_);
        events_.forwardTo([bus = bus_.get()](const ServiceEvents::Event& ev) { bus->event(ev); });
    }
    const DeviceId want{opt_.serial, opt_.port};
    link_.setDevice(want);
    const Enumeration e = opt_.enumerate();
    if (!e.ok) logPrintln(enumerationError(e));
    const Located at = locate(want, e);
    if (!at.name.empty() && link_.connectAttempt()) return;
    link_.awaitDevice();
    if (at.name.empty() && at.several.empty()) logPrintln("Waiting for", describe(want));
    reconnector_.look(); // what it finds (a busy port's name, several devices) goes in the status
    noteSeveral();
}

// logind's sleep and shutdown, on the sleep guard's thread. Disarming waits for the device at
// most disarmWait, well inside logind's InhibitDelayMaxSec (5 s by default).
void Feeder::guardSleep() {
    SleepGuardOptions so;
    so.beforeSleep = [this] { beforeSleep(); };
    so.afterSleep = [this] { afterSleep(); };
    so.beforeShutdown = [this] { beforeShutdown(); };
    sleepGuard_ = std::make_unique<SleepGuard>(std::move(so));
}

void Feeder::beforeSleep() {
    if (health_.withholding()) {
        // A machine whose checks tripped is reset all the same, asleep or not.
        logPriorityLine(Priority::notice,
                        "Going to sleep with keep-alives withheld: the KELP-6 stays armed");
        return;
    }
    asleep_.store(true);
    const Link::Disarm d = link_.disarm(opt_.disarmWait);
    wakeLoop();
    if (d == Link::Disarm::confirmed)
        logPriorityLine(Priority::notice, "Going to sleep: stopped the KELP-6's timer");
    else if (d == Link::Disarm::noAnswer)
        logPriorityLine(Priority::warning,
                        "Going to sleep: the KELP-6 did not confirm Stop timer within " +
                            secondsText(opt_.disarmWait) + "; it may reset this machine");
    else
        logPriorityLine(Priority::notice, "Going to sleep with no KELP-6 connected: nothing is "
                                          "fed until the wake");
}

void Feeder::afterSleep() {
    health_.restartGrace(); // evidence that slept with the machine is not held against it
    const bool was = asleep_.exchange(false);
    link_.rearm(); // nothing goes out while a trip withholds the keep-alives
    wakeLoop();
    if (health_.withholding())
        logPriorityLine(Priority::notice, "Awake: keep-alives stay withheld");
    else if (was)
        logPriorityLine(Priority::notice, "Awake: feeding the KELP-6 again");
}

void Feeder::beforeShutdown() {
    shuttingDown_.store(true);
    health_.shuttingDown();
    // Kept before logind goes on: a reset during the shutdown is then told as one.
    writer_.flush(std::chrono::seconds(1));
    const bool armed = opt_.keepArmed || health_.keepArmed();
    logPriorityLine(Priority::notice,
                    armed ? "The machine is shutting down with keep_armed: the KELP-6 stays "
                            "armed and resets it unless a feeder feeds it again within its "
                            "time-out"
                          : "The machine is shutting down: the KELP-6's timer is stopped when "
                            "this feeder stops, after the services it guards");
}

// A clean stop (SIGTERM, SIGINT): the device is disarmed, as a kernel watchdog's magic close
// does, unless it is to stay armed. A crash, a kill or a hang never comes here.
health::StopRecord Feeder::disarmOnStop() {
    health::StopRecord record;
    record.shutdown = shuttingDown_.load();
    if (opt_.keepArmed || health_.keepArmed()) {
        record.device = health::stopKeptArmed;
        logPriorityLine(Priority::notice,
                        "Left the KELP-6 armed (keep_armed): it resets this machine unless a "
                        "feeder feeds it within its time-out");
        return record;
    }
    switch (link_.disarm(opt_.disarmWait)) {
    case Link::Disarm::confirmed:
        record.device = health::stopDisarmed;
        logPriorityLine(Priority::notice,
                        "Stopped the KELP-6's timer: this machine is no longer guarded");
        break;
    case Link::Disarm::noAnswer:
        record.device = health::stopUnconfirmed;
        logPriorityLine(Priority::warning, "The KELP-6 did not confirm Stop timer within " +
                                               secondsText(opt_.disarmWait) +
                                               ": it may still reset this machine");
        break;
    case Link::Disarm::notConnected:
        record.device = health::stopNoDevice;
        logPriorityLine(Priority::notice,
                        "No KELP-6 connected at the stop: if one is attached and armed, it "
                        "resets this machine after its time-out");
        break;
    }
    return record;
}

void Feeder::noteSeveral() {
    const Located at = reconnector_.lastLook();
    const std::string found = listed(at.several);
    if (found == severalLogged_) return;
    severalLogged_ = found;
    if (!found.empty())
        logPrintln("Several KELP-6 found: " + found +
                   "; choose one with --serial (kelp6ctl@SERIAL.service)");
}

void Feeder::lookForDevice(bool hotplug) {
    if (hotplug)
        reconnector_.onHotplug();
    else
        reconnector_.look();
    if (link_.device().empty()) noteSeveral();
    noteOpenError();
}

// A device found that cannot be opened is tried again at each look; what stops it is logged
// once each time it changes.
void Feeder::noteOpenError() {
    const int err = link_.connected() ? 0 : link_.lastConnectError();
    if (err == openErrorLogged_) return;
    openErrorLogged_ = err;
    if (err == 0) return;
    logPrintln("Cannot open " + portNotOpened() + ": " + std::strerror(err) +
               (err == EBUSY ? " (held by another program)" : "") + "; trying again");
}

// The port of the last attempt that failed: where the device was found, else the name asked for.
std::string Feeder::portNotOpened() const {
    const Located at = reconnector_.lastLook();
    if (!at.name.empty()) return at.name;
    const DeviceId want = link_.device();
    return want.name.empty() ? describe(want) : want.name;
}

std::string Feeder::status() const {
    std::string s = linkStatus();
    if (const std::string note = health_.configNote(); !note.empty()) s += "; " + note;
    return s;
}

// The guard's state, as the bus, the metrics and `kelp6ctl status` name it.
const char* Feeder::guardState() const {
    if (health_.withholding()) return "withholding";
    if (!link_.armed()) return "disarmed";
    if (!link_.connected()) return "waiting";
    return "armed";
}

std::string Feeder::linkStatus() const {
    if (const auto withheld = health_.withholding()) return *withheld;
    if (!link_.armed())
        return asleep_.load() ? "Disarmed while the machine sleeps: the KELP-6's timer is stopped"
                              : "Disarmed: the KELP-6's timer is stopped";
    if (link_.connected()) {
        const std::string serial = link_.deviceSerial();
        return "Connected to " + link_.portName() + (serial.empty() ? "" : " (" + serial + ")") +
               "; last report: " + lastReport_;
    }
    const Located at = reconnector_.lastLook();
    if (!at.several.empty())
        return "Several KELP-6 found: " + listed(at.several) + "; choose one with --serial";
    if (const int err = link_.lastConnectError(); err == EBUSY)
        return "Port held by another program: " + portNotOpened();
    else if (err != 0)
        return "Cannot open " + portNotOpened() + ": " + std::strerror(err) + "; trying again";
    return "Waiting for " + describe(link_.device());
}

void Feeder::tellSystemd(Clock::time_point now) {
    if (std::string s = status(); s != lastStatus_) {
        notifySystemd("STATUS=" + s);
        lastStatus_ = std::move(s);
    }
    if (!pingEvery_ || now < nextPing_) return;
    nextPing_ = now + *pingEvery_;
    const WatchdogFacts state{link_.connected(), reconnector_.waiting(),
                              link_.feeding() && link_.armed(), link_.line().lastKeepAlive(),
                              events_.connectedAt()};
    if (feederWorks(state, now, opt_.keepAlivePeriod)) notifySystemd("WATCHDOG=1");
}

// Handed to the writer: the loop never waits on the disk.
void Feeder::writeMetrics() {
    if (opt_.metricsFile.empty()) return;
    const auto now = Clock::now();
    nextMetrics_ = now + metricsEvery_;
    metrics_.writtenUnixSeconds =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    metrics_.keepAliveAnswers = events_.answers();
    metrics_.state = guardState();
    if (const std::uint64_t us = events_.lastAnswerUs()) metrics_.lastAnswerUnixSeconds = us / 1e6;
    writer_.write(opt_.metricsFile,
                  formatMetrics(metrics_) + health_.metrics(metrics_.port, metrics_.serial), false,
                  [failing = metricsFailing_, file = opt_.metricsFile](const std::string& err) {
                      const bool was = failing->exchange(!err.empty());
                      if (!err.empty() && !was) logPrintln("Cannot write the metrics:", err);
                      if (err.empty() && was) logPrintln("Metrics written again to", file);
                  });
}

// The properties the bus shows, posted when any changed.
void Feeder::updateBus() {
    FeederBusState s = busState_;
    s.connected = link_.connected();
    s.feeding = link_.feeding() && link_.armed();
    s.state = guardState();
    s.status = lastStatus_;
    if (s == busState_) return;
    busState_ = std::move(s);
    if (bus_) bus_->update(busState_);
}

void Feeder::onEvent(ServiceEvents::Event& ev) {
    using Event = ServiceEvents::Event;
    switch (ev.kind) {
    case Event::report:
        health_.report(ev.payload);
        if (ev.payload.at(0) == 'T') {
            if (auto c = temperatureCelsius(ByteView(ev.payload).subspan(1))) {
                metrics_.temperatureCelsius = *c;
                busState_.lastTemperature = *c;
                busState_.lastTemperatureUs = static_cast<std::uint64_t>(ev.at) * 1'000'000u;
            }
        }
        if (auto text = reportText(ev.payload, ev.at)) {
            lastReport_ = oneLine(*text);
            std::printf("%s\n", lastReport_.c_str());
            std::fflush(stdout);
        }
        break;
    case Event::connected:
        metrics_.linkUp = true;
        metrics_.port = busState_.port = ev.port;
        metrics_.serial = busState_.serial = ev.serial;
        nextTemperature_ = Clock::now();
        link_.command(Bytes{'L'}); // the device's own log: its latest reset or power event
        if (ev.flag && lost_) ++metrics_.reconnects;
        break;
    case Event::disconnected:
        metrics_.linkUp = false;
        metrics_.temperatureCelsius.reset(); // of a device that is gone
        if (ev.cause == EndCause::lost) {
            ++metrics_.linkLosses;
            lost_ = true;
        } else if (ev.cause == EndCause::cannotOpen) {
            noteOpenError();
        }
        break;
    case Event::waiting:
    case Event::refused:
    case Event::withheld:
        break;
    }
}

Clock::time_point Feeder::nextDue(Clock::time_point now) const {
    auto due = Clock::time_point::max();
    if (reconnector_.waiting()) due = std::max(now, nextPoll_);
    if (opt_.pollTemperatureSeconds > 0 && link_.connected()) due = std::min(due, nextTemperature_);
    if (pingEvery_) due = std::min(due, nextPing_);
    if (opt_.hangLoopAfter) due = std::min(due, started_ + *opt_.hangLoopAfter);
    if (!opt_.metricsFile.empty()) due = std::min(due, nextMetrics_);
    return due;
}

void Feeder::run(int stopFd, int reloadFd, const std::function<void()>& starting) {
    if (starting) starting();
    start();
    writeMetrics();
    notifySystemd("READY=1");
    for (;;) {
        const auto now = Clock::now();
        tellSystemd(now);
        updateBus();
        if (opt_.hangLoopAfter && now >= started_ + *opt_.hangLoopAfter)
            for (;;) // as a loop stuck for good would: the workers go on, the loop never returns
                std::this_thread::sleep_for(std::chrono::hours(1));
        const auto due = nextDue(now);
        const int timeout =
            due == Clock::time_point::max()
                ? -1 // nothing due: only an event wakes the loop
                : static_cast<int>(std::max<long long>(
                      0, std::chrono::ceil<std::chrono::milliseconds>(due - now).count()));
        pollfd fds[5] = {{stopFd, POLLIN, 0},
                         {events_.fd(), POLLIN, 0},
                         {changed_, POLLIN, 0},
                         {reloadFd, POLLIN, 0},
                         {reconnector_.fd(), POLLIN, 0}};
        const int rc = ::poll(fds, reconnector_.fd() >= 0 ? 5 : 4, timeout);
        if (rc < 0 && errno != EINTR) {
            // Never a reason to stop feeding (the workers go on regardless): said once, and the
            // loop tries again a little later.
            if (!pollFailing_) logPrintln("The main loop's poll failed:", std::strerror(errno));
            pollFailing_ = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        pollFailing_ = false;
        if (fds[0].revents) break; // SIGTERM or SIGINT, as a rule

        bool changed = drained(fds[2]);
        if (fds[1].revents)
            for (ServiceEvents::Event& ev : events_.take()) {
                onEvent(ev);
                changed = true;
            }
        if (drained(fds[3])) health_.reload(); // SIGHUP
        if (reconnector_.fd() >= 0 && fds[4].revents) lookForDevice(true);
        const auto after = Clock::now();
        if (reconnector_.waiting() && after >= nextPoll_) {
            lookForDevice(false);
            nextPoll_ = after + opt_.reconnectPoll;
        }
        if (opt_.pollTemperatureSeconds > 0 && link_.connected() && after >= nextTemperature_) {
            link_.command(Bytes{'T'});
            nextTemperature_ = after + std::chrono::seconds(opt_.pollTemperatureSeconds);
        }
        if (changed || Clock::now() >= nextMetrics_) writeMetrics();
    }
}

void Feeder::stop() {
    notifySystemd("STOPPING=1");
    logDebug("Preparing for close");
    sleepGuard_.reset(); // no wake re-arms the device after this
    const health::StopRecord record = disarmOnStop();
    link_.exitStop();
    health_.stopped(record);
    logDebug("Closing");
    // A feeder stopped on purpose leaves no figures behind for an alert to read as a fault.
    if (!opt_.metricsFile.empty()) writer_.remove(opt_.metricsFile);
    if (!writer_.flush(stopFlushWait))
        logPriorityLine(Priority::error, "The disk has not taken the last state files within " +
                                             std::to_string(stopFlushWait.count()) +
                                             " s; waiting for it");
}

} // namespace

int serve(const ServiceOptions& opt, int stopFd, int reloadFd,
          const std::function<void()>& starting) {
    takeSystemdEnvironment(); // before any thread starts
    Feeder feeder(opt);
    feeder.run(stopFd, reloadFd, starting);
    feeder.stop();
    return 0;
}

// What a bus client can make the feeder hold must never starve its own work. Descriptors: the
// soft limit is raised to the hard one, so the feeding, the health checks and systemd's
// notifications never run short. Memory: a large message is held in a mapping of its own and
// given back whole when freed; glibc would otherwise raise that threshold after the first such
// free, and the next large messages would stay in its heap for good.
static void holdOwnResources() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

int runService(const ServiceOptions& opt) {
    holdOwnResources();
    const bool locked = lockMemory(); // before any thread starts: their mappings are not counted
    // The signals are taken by the loop, so every thread started from here on blocks them.
    sigset_t stop, reload, both;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigemptyset(&reload);
    sigaddset(&reload, SIGHUP);
    sigemptyset(&both);
    sigorset(&both, &stop, &reload);
    pthread_sigmask(SIG_BLOCK, &both, nullptr);
    const int stopFd = ::signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
    const int reloadFd = ::signalfd(-1, &reload, SFD_NONBLOCK | SFD_CLOEXEC);
    if (stopFd < 0 || reloadFd < 0) { // SIGTERM would never be seen
        logPrintln("Cannot take the signals:", std::strerror(errno));
        if (stopFd >= 0) ::close(stopFd);
        if (reloadFd >= 0) ::close(reloadFd);
        pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
        return failure;
    }
    const int status = serve(opt, stopFd, reloadFd, [locked] { dropStartupCode(locked); });
    ::close(stopFd);
    ::close(reloadFd);
    return status;
}

} // namespace kelp6::cli
