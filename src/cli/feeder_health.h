#pragma once
// What health-gated feeding adds to the feeder service: the health checks of --config, which
// stop the feeding through Link::setFeeding(false) when one trips; the reset reason kept in the
// state folder; the KELP-6's own log read at each connect as a second witness; and the health
// figures for the metrics file. Without --config there are no checks and the feeding goes on
// as it always did; the reason and the device's log are kept all the same.
#include "core/link.h"
#include "health/monitor.h"
#include "health/reason.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelp6::cli {

struct HealthOptions {
    std::string configPath; // empty: no checks
    bool dryRun = false;
    std::string stateDir; // empty: health::defaultStateDir, when it exists or checks are set
};

class FeederHealth {
  public:
    // The configuration of `opt`, or nothing and why ("FILE:LINE:COLUMN: message").
    static std::optional<health::Config> load(const HealthOptions& opt, std::string& error);

    // Moves the last run's reason aside and starts the checks. `changed` is called from the
    // checks' thread when the figures changed.
    FeederHealth(const HealthOptions& opt, health::Config config, Link& link,
                 std::function<void()> changed);

    // SIGHUP: the file again; a bad one is logged with its line and column and the old kept.
    void reload();
    // A report arrived: a temperature for the device's check, the device's log.
    void report(ByteView payload);
    // The health lines of the metrics file.
    std::string metrics() const;
    // Why keep-alives are withheld, when they are.
    std::optional<std::string> withholding() const;
    // A clean stop.
    void stopped();

  private:
    health::DeviceAnswer deviceTemperature();

    const HealthOptions opt_;
    Link& link_;
    const std::string stateDir_; // empty: nothing is kept
    health::ReasonStore store_;
    std::optional<health::StoredReason> lastReset_;
    std::string bootId_;
    std::optional<health::DeviceEvent> deviceEvent_;
    mutable std::mutex m_; // guards the temperature and the device event
    std::condition_variable cv_;
    std::optional<double> temperature_;
    unsigned long temperatures_ = 0; // readings so far
    bool stopping_ = false;          // no device question waits any longer
    std::unique_ptr<health::HealthMonitor> monitor_;
    health::HealthSnapshot last_; // the figures at the stop, for the last metrics
};

} // namespace kelp6::cli
