#pragma once
// What health-gated feeding adds to the feeder service: the health checks of --config, which
// stop the feeding through Link::setFeeding(false) when one trips; the reset reason kept in the
// state folder; the KELP-6's own log read at each connect as a second witness; and the health
// figures for the metrics file. Without --config there are no checks and the feeding goes on
// as it always did; the reason and the device's log are kept all the same.
//
// Its first duty is to keep a healthy machine fed. A configuration that cannot be used at the
// start is logged at alert priority and the last good one (kept in the state folder each time
// one loads cleanly) is used instead, or no checks at all. A trip of an earlier run in this boot
// that no admin cancelled (the run was killed, crashed or hung) stays in force: the feeding
// starts withheld. One feeder keeps its reason in a state folder at a time (a lock there); a
// second one feeds its own device and keeps nothing. Every file goes through the StateWriter.
#include "core/link.h"
#include "health/monitor.h"
#include "health/reason.h"
#include "utils/state_writer.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelp6::service {

struct HealthOptions {
    std::string configPath; // empty: no checks
    bool dryRun = false;
    std::string stateDir; // empty: health::defaultStateDir, when it exists or checks are set
    std::string procRoot = "/proc"; // for tests: a made-up /proc (boot id, uptime, meminfo)
};

class FeederHealth {
  public:
    // Takes the state folder, moves the last run's reason aside, loads the configuration and
    // starts the checks. `changed` is called from the checks' thread when the figures changed.
    FeederHealth(const HealthOptions& opt, Link& link, StateWriter& writer,
                 std::function<void()> changed);
    ~FeederHealth();

    // SIGHUP: the file again; a bad one is logged with its line and column and the old kept.
    void reload();
    // A report arrived: a temperature for the device's check, the device's log.
    void report(ByteView payload);
    // The health lines of the metrics file, labelled with the feeder's port and serial number.
    std::string metrics(const std::string& port, const std::string& serial) const;
    // Why keep-alives are withheld, when they are.
    std::optional<std::string> withholding() const;
    // Which configuration is in force when it is not the file's: empty when it is.
    std::string configNote() const;
    // Why the machine was last reset, one line; "none recorded yet" before the first.
    std::string lastResetText() const;
    bool dryRun() const { return opt_.dryRun; }
    // The configuration in force asks that a clean stop leave the device armed.
    bool keepArmed() const { return keepArmed_.load(); }
    // A clean stop: a trip in force is cancelled, and that is kept with its reason, with what
    // the stop did to the device's timer.
    void stopped(const health::StopRecord& stop);
    // The machine began a planned shutdown: kept as the reason until the stop that follows, so
    // that a reset in between is told as one during a shutdown. A trip in force is kept instead.
    void shuttingDown();
    // The machine woke from sleep: the checks' startup grace runs again.
    void restartGrace();

  private:
    void takeStateDir();
    std::optional<health::Config> loadAtStart();
    void keepAsLastGood(const std::string& text);
    void startFromStore();
    health::DeviceAnswer deviceTemperature(health::Millis wait);

    const HealthOptions opt_;
    Link& link_;
    StateWriter& writer_;
    std::string stateDir_; // empty: nothing is kept
    int lockFd_ = -1;      // the state folder's lock, held for the whole run
    std::unique_ptr<health::ReasonStore> store_;
    std::optional<health::StoredReason> lastReset_;
    std::optional<health::TripReason> tripInForce_;
    std::string bootId_;
    std::atomic<bool> keepArmed_{false};
    mutable std::mutex m_; // guards what follows
    std::optional<health::DeviceEvent> deviceEvent_;
    std::string configNote_; // empty while the file's configuration is in force
    std::condition_variable cv_;
    std::optional<double> temperature_;
    unsigned long temperatures_ = 0; // readings so far
    bool stopping_ = false;          // no device question waits any longer
    std::unique_ptr<health::HealthMonitor> monitor_;
    health::HealthSnapshot last_; // the figures at the stop, for the last metrics
};

} // namespace kelp6::service
