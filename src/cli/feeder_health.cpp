#include "feeder_health.h"

#include "health/config.h"
#include "health/metrics.h"
#include "health/monitor_log.h"
#include "utils/log.h"
#include "utils/render.h"

namespace kelp6::cli {
namespace {

// How long the device's temperature check waits for the answer to its question.
constexpr auto temperatureWait = std::chrono::seconds(2);

} // namespace

std::optional<health::Config> FeederHealth::load(const HealthOptions& opt, std::string& error) {
    if (opt.configPath.empty()) return health::Config{};
    health::LoadResult r = health::loadConfig(opt.configPath);
    if (!r.config) error = r.error;
    return r.config;
}

FeederHealth::FeederHealth(const HealthOptions& opt, health::Config config, Link& link,
                           std::function<void()> changed)
    : opt_(opt), link_(link), store_(opt.stateDir) {
    if (const std::string err = store_.startRun(); !err.empty())
        logPrintln("The reset reason is not kept:", err);
    const health::LastReset last = health::readLastReset(opt.stateDir);
    lastReset_ = last.reason;
    if (lastReset_) logPrintln("Last reset:", lastReset_->reason);
    health::MonitorOptions mo;
    mo.env.deviceTemperature = [this] { return deviceTemperature(); };
    mo.dryRun = opt.dryRun;
    mo.stateDir = opt.stateDir;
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

std::optional<double> FeederHealth::deviceTemperature() {
    std::unique_lock lock(m_);
    const unsigned long seen = temperatures_;
    lock.unlock();
    if (!link_.connected()) return std::nullopt;
    link_.command(Bytes{'T'});
    lock.lock();
    if (!cv_.wait_for(lock, temperatureWait, [&] { return temperatures_ != seen; }))
        return std::nullopt;
    return temperature_;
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
    if (const std::string err = store_.recordDeviceEvent(event); !err.empty())
        logPrintln("The device's latest event is not kept:", err);
}

std::string FeederHealth::metrics() const {
    health::HealthMetricsInput in{
        monitor_ ? monitor_->snapshot() : health::HealthSnapshot{}, lastReset_, {}};
    {
        std::lock_guard lock(m_);
        in.deviceEvent = deviceEvent_;
    }
    return health::formatHealthMetrics(in);
}

std::optional<std::string> FeederHealth::withholding() const {
    if (!monitor_) return std::nullopt;
    const health::HealthSnapshot s = monitor_->snapshot();
    if (!s.trip) return std::nullopt;
    return health::withholdingText(*s.trip);
}

void FeederHealth::stopped() {
    last_ = monitor_->snapshot();
    monitor_.reset(); // no check trips while the reason is written, nor after
    if (const std::string err = store_.recordStop(); !err.empty())
        logPrintln("The reset reason is not kept:", err);
}

} // namespace kelp6::cli
