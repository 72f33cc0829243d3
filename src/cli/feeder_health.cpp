#include "feeder_health.h"

#include "health/config.h"
#include "health/metrics.h"
#include "health/monitor_log.h"
#include "utils/log.h"
#include "utils/render.h"

#include <filesystem>

namespace kelp6::cli {
namespace {

// How long the device's temperature check waits for the answer to its question.
constexpr auto temperatureWait = std::chrono::seconds(2);

// The state folder: one given is made if need be; the default is used when it is there (the
// service's units make it) or when health checks are set, so that a trip's reason is kept or
// its failure to be kept is said. A feeder run by hand without either keeps nothing, quietly.
std::string stateDirOf(const HealthOptions& opt) {
    std::error_code ec;
    if (!opt.stateDir.empty()) {
        std::filesystem::create_directories(opt.stateDir, ec);
        if (ec) logPrintln("Cannot make the state folder", opt.stateDir + ":", ec.message());
        return opt.stateDir;
    }
    if (!opt.configPath.empty() || std::filesystem::is_directory(health::defaultStateDir, ec))
        return health::defaultStateDir;
    return {};
}

} // namespace

std::optional<health::Config> FeederHealth::load(const HealthOptions& opt, std::string& error) {
    if (opt.configPath.empty()) return health::Config{};
    // A file that is not there (removed to turn the checks off, say) is no mistake in a file:
    // refusing to start would leave the KELP-6 unfed, and it would reset the machine at every
    // boot.
    std::error_code ec;
    if (!std::filesystem::exists(opt.configPath, ec) && !ec) {
        logPriorityLine(Priority::warning, "No health configuration at " + opt.configPath +
                                               ": feeding without health checks");
        return health::Config{};
    }
    health::LoadResult r = health::loadConfig(opt.configPath);
    if (!r.config) error = r.error;
    return r.config;
}

FeederHealth::FeederHealth(const HealthOptions& opt, health::Config config, Link& link,
                           std::function<void()> changed)
    : opt_(opt), link_(link), stateDir_(stateDirOf(opt)), store_(stateDir_) {
    if (!stateDir_.empty()) {
        if (const std::string err = store_.startRun(); !err.empty())
            logPrintln("The reset reason is not kept:", err);
    }
    if (!stateDir_.empty()) lastReset_ = health::readLastReset(stateDir_).reason;
    bootId_ = store_.bootId();
    if (lastReset_) logPrintln("Last reset:", lastReset_->reason);
    health::MonitorOptions mo;
    mo.env.deviceTemperature = [this] { return deviceTemperature(); };
    mo.dryRun = opt.dryRun;
    mo.stateDir = stateDir_;
    mo.onTrip = [this] { link_.setFeeding(false); };
    mo.onUpdate = std::move(changed);
    if (!config.checks.empty())
        logPrintln("Health checks:", config.checks.size(), "from",
                   opt.configPath + (opt.dryRun ? " (dry run: a failure is only logged)" : ""));
    monitor_ = std::make_unique<health::HealthMonitor>(std::move(config), std::move(mo));
}

void FeederHealth::reload() {
    if (opt_.configPath.empty()) return;
    health::LoadResult r = health::loadConfig(opt_.configPath);
    if (!r.config) {
        logPrintln("Health configuration not reloaded, the one in force is kept:", r.error);
        return;
    }
    logPrintln("Health configuration reloaded:", r.config->checks.size(), "checks");
    monitor_->reload(std::move(*r.config));
}

health::DeviceAnswer FeederHealth::deviceTemperature() {
    std::unique_lock lock(m_);
    const unsigned long seen = temperatures_;
    lock.unlock();
    // Unplugged, absent or held by another program: there is nothing to judge, and nothing to
    // stop either, since nothing is fed.
    if (!link_.connected()) return {std::nullopt, false};
    link_.command(Bytes{'T'});
    lock.lock();
    if (!cv_.wait_for(lock, temperatureWait, [&] { return temperatures_ != seen || stopping_; }))
        return {};
    if (temperatures_ == seen) return {std::nullopt, false}; // stopping: nothing measured
    return {temperature_};
}

void FeederHealth::report(ByteView payload) {
    if (payload.empty()) return;
    const ByteView rest = payload.subspan(1);
    if (payload[0] == 'T') {
        {
            std::lock_guard lock(m_);
            temperature_ = temperatureCelsius(rest);
            ++temperatures_;
        }
        cv_.notify_all();
        return;
    }
    if (payload[0] != 'L') return;
    std::optional<logType> latest;
    for (const logType& rec : logRecords(rest))
        if (!latest || rec.ts > latest->ts) latest = rec;
    if (!latest) return;
    const health::DeviceEvent event{eventName(latest->value), latest->ts};
    {
        std::lock_guard lock(m_);
        deviceEvent_ = event;
    }
    if (stateDir_.empty()) return;
    if (const std::string err = store_.recordDeviceEvent(event); !err.empty())
        logPrintln("The device's latest event is not kept:", err);
}

std::string FeederHealth::metrics() const {
    health::HealthMetricsInput in{monitor_ ? monitor_->snapshot() : last_, lastReset_, {}, bootId_};
    {
        std::lock_guard lock(m_);
        in.deviceEvent = deviceEvent_;
    }
    return health::formatHealthMetrics(in);
}

std::optional<std::string> FeederHealth::withholding() const {
    if (!monitor_) return std::nullopt;
    const std::optional<health::TripReason> trip = monitor_->trip();
    if (!trip) return std::nullopt;
    return health::withholdingText(*trip);
}

void FeederHealth::stopped() {
    {
        // A check waiting for the device's answer returns now, so its thread is joined.
        std::lock_guard lock(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    last_ = monitor_->snapshot();
    monitor_.reset(); // no check trips while the reason is written, nor after
    if (stateDir_.empty()) return;
    // After a trip the KELP-6 resets the machine whether the feeder runs on or not: the trip
    // stays the reason, for the next start to report, after the reset or after a restart that
    // cancelled it.
    if (last_.trip) {
        logPrintln("Stopped after a trip; the reset reason stays: health check", last_.trip->check,
                   "failed");
        return;
    }
    if (const std::string err = store_.recordStop(); !err.empty())
        logPrintln("The reset reason is not kept:", err);
}

} // namespace kelp6::cli
