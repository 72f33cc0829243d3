#include "feeder_health.h"

#include "health/config.h"
#include "health/metrics.h"
#include "health/monitor_log.h"
#include "utils/log.h"
#include "utils/render.h"
#include "utils/state_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelp6::service {
namespace {

constexpr const char* lastGoodName = "health-last-good.toml";
constexpr const char* lockName = "feeder.lock";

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

// Called on the writer's thread only; the same failure again is not said again.
void reasonNotKept(const std::string& err) {
    static std::string said;
    if (err == said) return;
    said = err;
    logPriorityLine(Priority::error, "The reset reason is not kept: " + err);
}

} // namespace

FeederHealth::FeederHealth(const HealthOptions& opt, Link& link, StateWriter& writer,
                           std::function<void()> changed)
    : opt_(opt), link_(link), writer_(writer), stateDir_(stateDirOf(opt)) {
    takeStateDir();
    bootId_ = health::bootIdOf(opt_.procRoot);
    std::optional<health::Config> config = loadAtStart();
    keepArmed_.store(config && config->keepArmed);
    startFromStore();
    health::MonitorOptions mo;
    mo.env.procRoot = opt_.procRoot;
    mo.env.deviceTemperature = [this](health::Millis wait) { return deviceTemperature(wait); };
    mo.dryRun = opt.dryRun;
    mo.tripInForce = tripInForce_;
    mo.stopFeeding = [this] { link_.setFeeding(false); };
    mo.resumeFeeding = [this] { link_.setFeeding(true); };
    if (store_) {
        mo.tripped = [this](const health::TripReason& t) { store_->recordTrip(t); };
        mo.cancelled = [this](const health::TripReason& t) { store_->recordCancel(t, "inhibit"); };
    }
    mo.onUpdate = std::move(changed);
    if (config && !config->checks.empty())
        logPrintln("Health checks:", config->checks.size(), "from",
                   (configNote_.empty() ? opt.configPath
                                        : stateDir_ + "/" + lastGoodName + " (the last good one)") +
                       (opt.dryRun ? " (dry run: a failure is only logged)" : ""));
    monitor_ =
        std::make_unique<health::HealthMonitor>(config.value_or(health::Config{}), std::move(mo));
}

FeederHealth::~FeederHealth() {
    monitor_.reset();
    if (lockFd_ >= 0) ::close(lockFd_);
}

// One feeder keeps its reason in a folder: a second one there would overwrite the first one's.
// Whatever is at the lock's name that is not a regular file of ours counts as held.
void FeederHealth::takeStateDir() {
    if (stateDir_.empty()) return;
    const std::string path = stateDir_ + "/" + lockName;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // Not ours (a FIFO, a link, an empty folder): the lock's name is cleared for ours.
        std::error_code ec;
        std::filesystem::remove(path, ec);
        logPriorityLine(Priority::warning,
                        path + ": not a regular file; " +
                            (ec ? "cannot be removed: " + ec.message() : std::string("removed")));
    }
    lockFd_ = ::open(path.c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    std::string why;
    if (lockFd_ < 0) {
        why = std::strerror(errno);
    } else if (::fstat(lockFd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        why = errno == EWOULDBLOCK ? "another feeder keeps its reset reason there"
                                   : std::strerror(errno);
    }
    if (why.empty()) return;
    logPriorityLine(Priority::error, "Cannot take the state folder " + stateDir_ + " (" + path +
                                         ": " + why +
                                         "): this feeder feeds its device but keeps no reset "
                                         "reason; give each feeder its own --state-dir");
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
    stateDir_.clear();
}

// The file's configuration; when it cannot be used, the last good one, else none. A mistake
// never leaves the device unfed: refusing to start would reset the machine at every boot.
std::optional<health::Config> FeederHealth::loadAtStart() {
    if (opt_.configPath.empty()) return health::Config{};
    // A file that is not there (removed to turn the checks off, say) is no mistake in a file.
    struct stat st {};
    if (::lstat(opt_.configPath.c_str(), &st) != 0 && errno == ENOENT) {
        logPriorityLine(Priority::warning, "No health configuration at " + opt_.configPath +
                                               ": feeding without health checks");
        return health::Config{};
    }
    std::string text;
    health::LoadResult r = health::loadConfig(opt_.configPath, &text);
    if (r.config) {
        keepAsLastGood(text);
        return r.config;
    }
    std::optional<health::Config> kept;
    if (!stateDir_.empty()) {
        const std::string lastGood = stateDir_ + "/" + lastGoodName;
        std::string why;
        if (const auto saved = readFileSafely(lastGood, why, {health::configCap, true}))
            kept = health::parseConfig(*saved, lastGood).config;
    }
    const std::lock_guard lock(m_);
    configNote_ = kept ? "health checks from the last good configuration, " + opt_.configPath +
                             " has a mistake"
                       : "no health checks, " + opt_.configPath + " has a mistake";
    logPriorityLine(Priority::alert,
                    "Health configuration not used: " + r.error + "; feeding with " +
                        (kept ? "the last good one (" + stateDir_ + "/" + lastGoodName + ")"
                              : std::string("no health checks")) +
                        ". Mend the file and reload (systemctl reload)");
    return kept;
}

void FeederHealth::keepAsLastGood(const std::string& text) {
    if (stateDir_.empty()) return;
    writer_.write(stateDir_ + "/" + lastGoodName, text, true, [](const std::string& err) {
        if (!err.empty()) logPrintln("The last good health configuration is not kept:", err);
    });
}

void FeederHealth::startFromStore() {
    if (stateDir_.empty()) return;
    store_ =
        std::make_unique<health::ReasonStore>(stateDir_, writer_, reasonNotKept, opt_.procRoot);
    const health::RunStart start = store_->startRun();
    if (!start.problem.empty())
        logPriorityLine(Priority::warning, "State file not trusted: " + start.problem);
    lastReset_ = start.lastReset;
    if (lastReset_) logPrintln("Last reset:", lastReset_->reason);
    if (!start.tripInForce) return;
    tripInForce_ = health::tripOf(*start.tripInForce);
    link_.setFeeding(false); // before the link opens: not one keep-alive
    logPriorityLine(Priority::emergency,
                    "A health check tripped earlier in this boot and no admin cancelled it: " +
                        health::withholdingText(*tripInForce_));
}

void FeederHealth::reload() {
    if (opt_.configPath.empty()) return;
    std::string text;
    health::LoadResult r = health::loadConfig(opt_.configPath, &text);
    if (!r.config) {
        logPriorityLine(Priority::alert,
                        "Health configuration not reloaded, the one in force is kept: " + r.error);
        const std::lock_guard lock(m_);
        if (configNote_.empty())
            configNote_ = "the health configuration loaded before is kept, " + opt_.configPath +
                          " has a mistake";
        return;
    }
    logPrintln("Health configuration reloaded:", r.config->checks.size(), "checks");
    keepAsLastGood(text);
    keepArmed_.store(r.config->keepArmed);
    {
        const std::lock_guard lock(m_);
        configNote_.clear();
    }
    monitor_->reload(std::move(*r.config));
}

health::DeviceAnswer FeederHealth::deviceTemperature(health::Millis wait) {
    std::unique_lock lock(m_);
    const unsigned long seen = temperatures_;
    lock.unlock();
    // Unplugged, absent or held by another program: there is nothing to judge, and nothing to
    // stop either, since nothing is fed.
    if (!link_.connected()) return {std::nullopt, false};
    link_.command(Bytes{'T'});
    lock.lock();
    if (!cv_.wait_for(lock, wait, [&] { return temperatures_ != seen || stopping_; })) return {};
    if (temperatures_ == seen) return {std::nullopt, false}; // stopping: nothing measured
    return {temperature_};
}

std::string FeederHealth::lastResetText() const {
    return lastReset_ ? health::describeReason(*lastReset_, bootId_) : "none recorded yet";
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
    if (store_) store_->recordDeviceEvent(event);
}

std::string FeederHealth::metrics(const std::string& port, const std::string& serial) const {
    health::HealthMetricsInput in{monitor_ ? monitor_->snapshot() : last_, lastReset_, {}, bootId_};
    in.port = port;
    in.serial = serial;
    {
        std::lock_guard lock(m_);
        in.deviceEvent = deviceEvent_;
        in.configOk = configNote_.empty();
    }
    return health::formatHealthMetrics(in);
}

std::optional<std::string> FeederHealth::withholding() const {
    if (!monitor_) return std::nullopt;
    const std::optional<health::TripReason> trip = monitor_->trip();
    if (!trip) return std::nullopt;
    return health::withholdingText(*trip);
}

std::string FeederHealth::configNote() const {
    std::lock_guard lock(m_);
    return configNote_;
}

void FeederHealth::shuttingDown() {
    if (store_ && monitor_ && !monitor_->tripped()) store_->recordShutdown();
}

void FeederHealth::restartGrace() {
    if (monitor_) monitor_->restartGrace();
}

void FeederHealth::stopped(const health::StopRecord& stop) {
    {
        // A check waiting for the device's answer returns now, so its thread is joined.
        std::lock_guard lock(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    last_ = monitor_->snapshot();
    monitor_.reset(); // no check trips while the reason is written, nor after
    if (!store_) return;
    if (last_.trip) {
        // An admin's stop cancels the trip: a new run feeds again. The reason keeps the trip,
        // for the next start to report.
        logPriorityLine(Priority::warning, "Stopped cleanly after a trip: the trip of health "
                                           "check " +
                                               last_.trip->check +
                                               " is cancelled; the reset reason keeps it");
        store_->recordCancel(*last_.trip, "stop", stop);
        return;
    }
    store_->recordStop(stop);
}

} // namespace kelp6::service
