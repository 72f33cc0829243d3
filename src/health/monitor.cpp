#include "health/monitor.h"

#include "health/monitor_log.h"
#include "utils/log.h"
#include "utils/thread_name.h"

#include <algorithm>
#include <utility>

namespace kelp6::health {
namespace {

// A late exec result (the program killed at its own time-out) arrives just after the time-out;
// the monitor waits this much longer before it counts the run as stuck.
constexpr Millis resultMargin{200};

} // namespace

// At most one run is awaited per slot: `run` gets its number when the worker accepts a start and
// returns to 0 only in take(), so a stuck run blocks new ones until it comes back.
struct HealthMonitor::Slot {
    CheckConfig config;
    std::unique_ptr<CheckWorker> worker;
    SteadyTime nextDue;
    std::uint64_t run = 0; // the run whose result is awaited; 0: none
    SteadyTime runScheduled, runDeadline;
    bool stuck = false; // that run is past its time-out, counted as a failure
    CheckStatus status;
};

// opt_ is declared before serviceStart_ in the class, so its clock is ready when the default start
// time is asked for.
HealthMonitor::HealthMonitor(Config config, MonitorOptions options)
    : opt_(std::move(options)), serviceStart_(opt_.serviceStart.value_or(opt_.steadyClock())),
      box_(std::make_shared<Mailbox>()) {
    const SteadyTime now = opt_.steadyClock();
    inhibitFile_ = config.inhibitFile;
    // No pendingTrip_ is set here, so a trip carried over is neither logged as an emergency nor
    // passed to `tripped` again. The policy must know of it too, or a failing check could trip a
    // second time.
    if (opt_.tripInForce) {
        trip_ = opt_.tripInForce;
        policy_.setTripped(true);
    }
    for (const CheckConfig& c : config.checks)
        slots_.push_back(makeSlot(c, now));
    // Started last: the loop uses the slots and the trip, which are filled in above without the
    // lock.
    thread_ = std::jthread([this](std::stop_token st) {
        nameThisThread("kelp6-health");
        loop(st);
    });
}

HealthMonitor::~HealthMonitor() {
    thread_.request_stop(); // its wait on the mailbox ends on the stop
    thread_.join();
    for (auto& s : slots_)
        retire(std::move(s));
    for (auto& w : retired_)
        w->stop();
    const auto deadline = std::chrono::steady_clock::now() + opt_.stuckWorkerGrace;
    for (auto& w : retired_) {
        const auto left =
            std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (!w->finish(std::max(left, Millis(0))))
            logPrintln("A health check is still stuck at the stop; leaving it to end by itself");
    }
}

std::unique_ptr<HealthMonitor::Slot> HealthMonitor::makeSlot(const CheckConfig& c, SteadyTime now) {
    auto s = std::make_unique<Slot>();
    s->config = c;
    std::unique_ptr<Check> check = makeCheck(c, opt_.env);
    s->status.name = c.name;
    s->status.type = c.type;
    s->status.severity = c.severity;
    s->status.threshold = check->threshold();
    s->worker = std::make_unique<CheckWorker>(std::move(check), box_);
    s->nextDue = now;
    return s;
}

void HealthMonitor::retire(std::unique_ptr<Slot> slot) {
    if (!slot) return;
    slot->worker->stop();
    retired_.push_back(std::move(slot->worker));
}

void HealthMonitor::reload(Config config) {
    {
        std::lock_guard lock(m_);
        const SteadyTime now = opt_.steadyClock();
        std::vector<std::unique_ptr<Slot>> next;
        for (const CheckConfig& c : config.checks) {
            auto same = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) {
                return s && s->config.sameDefinition(c);
            });
            if (same != slots_.end()) {
                (*same)->config = c;
                next.push_back(std::move(*same));
            } else {
                next.push_back(makeSlot(c, now));
            }
        }
        for (auto& old : slots_) {
            if (!old) continue;
            policy_.forget(old->config.name);
            retire(std::move(old));
        }
        slots_ = std::move(next);
        inhibitFile_ = config.inhibitFile;
    }
    box_->push(RunOutcome{}); // run 0: only wakes the monitor's thread to look again
}

HealthSnapshot HealthMonitor::snapshot() const {
    std::lock_guard lock(m_);
    HealthSnapshot s;
    s.feeding = !trip_;
    s.dryRun = opt_.dryRun;
    s.trip = trip_;
    for (const auto& slot : slots_)
        s.checks.push_back(slot->status);
    return s;
}

std::optional<TripReason> HealthMonitor::trip() const {
    std::lock_guard lock(m_);
    return trip_;
}

// serviceStart_ is atomic because restartGrace() can store it while this runs without the lock.
Conditions HealthMonitor::readConditions(const std::string& inhibitFile) const {
    Conditions c;
    c.secondsSinceBoot = secondsSinceBoot(opt_.env.procRoot);
    c.sinceServiceStart =
        std::chrono::duration_cast<Millis>(opt_.steadyClock() - serviceStart_.load());
    c.inhibit = readInhibit(inhibitFile, opt_.env.wallClock());
    c.dryRun = opt_.dryRun;
    return c;
}

// Clearing the policy's trip also clears its streaks, so a check that still fails must build a
// full streak before it can trip again.
void HealthMonitor::lookForInhibit() {
    if (!trip_ || !seen_.inhibit.holds) return;
    if (opt_.resumeFeeding) opt_.resumeFeeding();
    pendingCancel_ = std::exchange(trip_, std::nullopt);
    policy_.setTripped(false);
    updated_ = true;
}

void HealthMonitor::loop(std::stop_token stop) {
    std::unique_lock lock(m_);
    SteadyTime nextWithholdingLog = trip_ ? opt_.steadyClock() : SteadyTime::max();
    while (!stop.stop_requested()) {
        const std::string inhibitFile = inhibitFile_;
        lock.unlock();
        Conditions seen = readConditions(inhibitFile);
        lock.lock();
        seen_ = std::move(seen);
        if (seen_.inhibit.problem != inhibitProblem_) {
            inhibitProblem_ = seen_.inhibit.problem;
            if (!inhibitProblem_.empty())
                logPriorityLine(Priority::warning, inhibitProblem_ + "; ignored");
        }
        for (const RunOutcome& o : box_->takeAll())
            if (o.run != 0) take(o); // run 0: a reload woke the thread
        SteadyTime now = opt_.steadyClock();
        SteadyTime wakeAt = runDue(now);
        lookForInhibit();
        if (pendingTrip_) { // the feeding has stopped already: now the log and the reason
            const TripReason t = *std::exchange(pendingTrip_, std::nullopt);
            lock.unlock();
            logPriorityLine(Priority::emergency, tripText(t));
            if (opt_.tripped) opt_.tripped(t);
            lock.lock();
            nextWithholdingLog = opt_.steadyClock() + opt_.withholdingLogPeriod;
        }
        if (pendingCancel_) {
            const TripReason t = *std::exchange(pendingCancel_, std::nullopt);
            lock.unlock();
            logPriorityLine(Priority::warning, cancelText(t, "an inhibit (kelp6ctl inhibit)"));
            if (opt_.cancelled) opt_.cancelled(t);
            lock.lock();
            nextWithholdingLog = SteadyTime::max();
        }
        if (std::exchange(updated_, false) && opt_.onUpdate) {
            lock.unlock();
            opt_.onUpdate();
            lock.lock();
        }
        if (trip_ && now >= nextWithholdingLog) {
            logPrintln(withholdingText(*trip_));
            nextWithholdingLog = now + opt_.withholdingLogPeriod;
        }
        wakeAt = std::min(wakeAt, nextWithholdingLog);
        if (trip_) wakeAt = std::min(wakeAt, now + opt_.inhibitLookPeriod);
        std::erase_if(retired_, [](const auto& w) { return w->ended() && w->finish(Millis(0)); });
        sleep(lock, wakeAt, stop);
    }
}

// Until a result or a reload comes, the stop, or `wakeAt`, with m_ released meanwhile.
void HealthMonitor::sleep(std::unique_lock<std::mutex>& lock, SteadyTime wakeAt,
                          std::stop_token stop) {
    const SteadyTime now = opt_.steadyClock();
    lock.unlock();
    if (wakeAt == SteadyTime::max()) // no checks and nothing withheld: only news wakes it
        box_->wait(stop);
    else if (wakeAt > now) // the steady clock given may be offset, but runs at the real rate
        box_->wait(stop, std::chrono::steady_clock::now() + (wakeAt - now));
    lock.lock();
}

SteadyTime HealthMonitor::runDue(SteadyTime now) {
    SteadyTime wakeAt = SteadyTime::max();
    for (auto& sp : slots_) {
        Slot& s = *sp;
        // Counted once, when the deadline passes. With a 10 s interval and a 5 s time-out, a run
        // due at 0 s that hangs fails at 5.2 s, then again at 10 s and 20 s through the branch
        // below.
        if (s.run && !s.stuck && now >= s.runDeadline) {
            s.stuck = true;
            judge(s,
                  {Verdict::failed, std::nullopt,
                   "no result within " + formatDuration(s.config.timeout)},
                  s.runScheduled, std::chrono::duration<double>(s.config.timeout).count());
        }
        if (now >= s.nextDue) {
            const SteadyTime scheduled = s.nextDue;
            s.nextDue += s.config.interval;
            // Intervals missed are skipped, not made up: due at 100 s with a 10 s interval but
            // seen at 135 s, the next run is at 145 s, not 110 s.
            if (s.nextDue <= now) s.nextDue = now + s.config.interval;
            if (s.run && s.stuck) {
                judge(s, {Verdict::failed, std::nullopt, stuckText(now - s.runScheduled)},
                      scheduled, std::chrono::duration<double>(now - s.runScheduled).count());
            } else if (!s.run && s.worker->start(nextRun_)) {
                // The number is used up only if the worker accepted the start. Numbers are not
                // shared between slots, which lets take() find the owner. A run still within its
                // time-out simply passes over this due time.
                s.run = nextRun_++;
                s.runScheduled = scheduled;
                s.runDeadline = now + s.config.timeout + resultMargin;
            }
        }
        wakeAt = std::min(wakeAt, s.nextDue);
        if (s.run && !s.stuck) wakeAt = std::min(wakeAt, s.runDeadline);
    }
    return wakeAt;
}

// An outcome whose number no slot awaits, such as one from a retired worker, falls through the
// loop and is dropped.
void HealthMonitor::take(const RunOutcome& o) {
    for (auto& sp : slots_) {
        Slot& s = *sp;
        if (s.run != o.run) continue;
        s.run = 0;
        if (std::exchange(s.stuck, false)) return; // already counted as a failure
        judge(s, o.reading, s.runScheduled, o.seconds);
        return;
    }
}

void HealthMonitor::judge(Slot& s, const Reading& r, SteadyTime started, double seconds) {
    CheckStatus& st = s.status;
    updated_ = true;
    const std::optional<Reading> before = st.last;
    st.last = r;
    st.lastDurationSeconds = seconds;
    // Returns before the policy is asked, so failed, unknown, failed makes a streak of two.
    if (r.verdict == Verdict::unknown) { // nothing to judge: the streak stays as it is
        if (!before || before->verdict != Verdict::unknown)
            logPrintln("Health check " + s.config.name + " (" + typeName(s.config.type) +
                       ") has nothing to measure: " + r.text);
        return;
    }
    if (r.verdict == Verdict::healthy) st.lastSuccess = opt_.env.wallClock();
    if (r.verdict == Verdict::failed) ++st.failuresTotal;
    const Rule rule{s.config.severity == Severity::critical, s.config.failAfter, s.config.interval,
                    s.config.startupGrace};
    std::optional<Conditions> seen; // asked for only when a trip is due
    const Decision d = policy_.record(s.config.name, rule, r.verdict, started, [&] {
        seen = seen_;
        return *seen;
    });
    if (d.action == Decision::Action::trip && opt_.stopFeeding)
        opt_.stopFeeding(); // first of all: no I/O between the verdict and the stop
    const int before_failures = st.consecutiveFailures;
    st.consecutiveFailures = d.consecutive;
    logVerdict(s.config, st, before, before_failures, d);
    // `seen` is set here: the policy asks for the conditions before it can decide to hold a trip
    // back.
    if (d.action == Decision::Action::heldBack && d.announce)
        logPriorityLine(Priority::warning, heldBackText(s.config, st, d, *seen));
    if (d.action == Decision::Action::trip) {
        TripReason t{s.config.name, typeName(s.config.type), r.value,       st.threshold.value,
                     r.text,        st.threshold.text,       d.consecutive, opt_.env.wallClock()};
        trip_ = t;
        pendingTrip_ = t;
    }
}

} // namespace kelp6::health
