#pragma once
// HealthMonitor: runs the configured checks on threads of its own, at their intervals, and
// stops the feeding through the trip callable when the policy says so. Nothing here runs on the
// caller's thread except reload() and snapshot(), which only take a lock.
//
// Each check has its own thread; the monitor's thread schedules runs and enforces every
// time-out from outside: a run without a result by its time-out is one failure, and each
// interval it stays stuck is another, while the other checks go on on time. A trip first stops
// the feeding, at the verdict and with no I/O in between; then, off the lock, come the
// emergency log line and the `tripped` callable (which stores the reason). It happens once per
// run of the service; while tripped, one line a minute says that keep-alives are withheld and
// why. An inhibit that holds while tripped (kelp6ctl inhibit) cancels the trip: the feeding
// goes on and `cancelled` is told.
//
// What holds a trip back (the time since boot, the inhibit file) is read on the monitor's
// thread with its lock released, once per wake, and never where a read can block.
#include "health/config.h"
#include "health/policy.h"
#include "health/reason.h"
#include "health/worker.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kelp6::health {

struct MonitorOptions {
    Environment env; // proc and sys roots, the wall clock, the device's temperature
    // The steady clock; waits assume it runs at the real rate (an offset clock is fine).
    std::function<SteadyTime()> steadyClock = [] { return std::chrono::steady_clock::now(); };
    std::optional<SteadyTime> serviceStart; // default: when the monitor is built
    bool dryRun = false;
    // A trip of an earlier run in this boot that no admin cancelled: the monitor starts tripped.
    std::optional<TripReason> tripInForce;
    // Stop and resume the feeding. Called with the monitor's lock held, at the verdict: they
    // must do no I/O and take no lock that I/O holds (an atomic store).
    std::function<void()> stopFeeding, resumeFeeding;
    // After the feeding stopped, or resumed on an admin's inhibit: to keep the reason. Called
    // on the monitor's thread without its lock, and must not block for long.
    std::function<void(const TripReason&)> tripped, cancelled;
    // Called after results changed what snapshot() gives (to rewrite the metrics). Same rules.
    std::function<void()> onUpdate;
    Millis withholdingLogPeriod{60'000};
    Millis inhibitLookPeriod{1'000}; // while tripped, how often the inhibit file is read
    Millis stuckWorkerGrace{2'000};  // at destruction, per stuck check at most
};

struct CheckStatus {
    std::string name;
    CheckType type = CheckType::disk;
    Severity severity = Severity::critical;
    std::optional<Reading> last; // none before the first result
    Threshold threshold;
    int consecutiveFailures = 0;
    std::uint64_t failuresTotal = 0;
    double lastDurationSeconds = 0;
    std::optional<WallTime> lastSuccess;
};

struct HealthSnapshot {
    bool feeding = true; // false once tripped
    bool dryRun = false;
    std::optional<TripReason> trip;
    std::vector<CheckStatus> checks; // in the configuration's order
};

class HealthMonitor {
  public:
    HealthMonitor(Config config, MonitorOptions options);
    ~HealthMonitor(); // stops the checks; a stuck one is waited for briefly, then left
    HealthMonitor(const HealthMonitor&) = delete;
    HealthMonitor& operator=(const HealthMonitor&) = delete;

    // Swaps the configuration at once. A check whose definition is unchanged keeps its state
    // and its run in progress; results of runs of a check that changed or went away are dropped.
    void reload(Config config);
    HealthSnapshot snapshot() const;
    std::optional<TripReason> trip() const; // the trip in force, if any
    bool tripped() const { return trip().has_value(); }
    // The machine woke from sleep: the startup grace runs again from now, so that evidence that
    // stood still while it slept (a heartbeat whose writer slept too) trips nothing at once.
    void restartGrace() { serviceStart_.store(opt_.steadyClock()); }

  private:
    struct Slot;
    struct Failure;
    // The monitor's thread. What follows runs with m_ held, but readConditions(), the wait in
    // sleep(), and the trip's and the cancel's log lines with the tripped, cancelled and onUpdate
    // callbacks.
    void loop(std::stop_token stop);
    void sleep(std::unique_lock<std::mutex>& lock, SteadyTime wakeAt, std::stop_token stop);
    SteadyTime runDue(SteadyTime now); // starts due runs, counts time-outs; the next wake-up
    void take(const RunOutcome& o);
    void judge(Slot& slot, const Reading& r, SteadyTime started, double seconds);
    void lookForInhibit(); // a trip in force is cancelled by an inhibit that holds
    Conditions readConditions(const std::string& inhibitFile) const; // reads files: no lock!
    std::unique_ptr<Slot> makeSlot(const CheckConfig& c, SteadyTime now);
    void retire(std::unique_ptr<Slot> slot);

    MonitorOptions opt_;
    std::atomic<SteadyTime> serviceStart_;
    // The workers' results, and reload()'s wake-ups, for the monitor's thread, which waits on it
    // with m_ released: whatever comes meanwhile waits there, so no wake-up is lost. Its own
    // lock is taken inside m_ or alone, never the other way round.
    std::shared_ptr<Mailbox> box_;
    mutable std::mutex m_; // guards everything below
    std::string inhibitFile_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<std::unique_ptr<CheckWorker>> retired_;
    Policy policy_;
    std::optional<TripReason> trip_;
    std::optional<TripReason> pendingTrip_;   // the feeding stopped; not yet logged or stored
    std::optional<TripReason> pendingCancel_; // the feeding resumed; not yet logged or stored
    Conditions seen_;                         // read at this wake, before the lock was taken
    std::string inhibitProblem_;              // logged once while it stays the same
    std::uint64_t nextRun_ = 1;
    bool updated_ = false; // a result changed the snapshot since onUpdate was last called
    std::jthread thread_;
};

} // namespace kelp6::health
