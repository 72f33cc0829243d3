#pragma once
// The feeder's loop and what it owns: the link and its events, the search for the device, the
// health checks, the state files' writer, the bus and the sleep guard. Its one state
// (FeederSnapshot) is told to systemd, the bus and the metrics file. The loop (feeder.cpp), its
// texts and its search for the device (feeder_texts.cpp), and its stops and sleeps
// (feeder_sleep.cpp) are its parts.
#include "bus/feeder_bus.h"
#include "core/link.h"
#include "core/reconnector.h"
#include "feeder_health.h"
#include "feeder_snapshot.h"
#include "service.h"
#include "service_events.h"
#include "sleep_guard.h"
#include "utils/state_writer.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace kelp6::service {

using Clock = std::chrono::steady_clock;

// The ports found, with their serial numbers: "/dev/ttyACM0 (A1), /dev/ttyACM1 (B2)".
std::string listed(const std::vector<PortInfo>& ports);

class Feeder {
  public:
    explicit Feeder(const ServiceOptions& opt);
    ~Feeder() {
        events_.forwardTo(
            nullptr); // the bus goes first of all the members; a late event stays here
        ::close(changed_);
    }
    // Until `stopFd` becomes readable; `reloadFd` readable reloads the health configuration.
    // `starting` runs first, before the link and the bus start.
    void run(int stopFd, int reloadFd, const std::function<void()>& starting);
    void stop();

  private:
    // feeder.cpp: the loop
    void start();
    void wakeLoop();
    void onEvent(ServiceEvents::Event& ev);
    void refresh();
    void tellSystemd(Clock::time_point now);
    void writeMetrics();
    void tellBus();
    Clock::time_point nextDue(Clock::time_point now) const;
    // feeder_texts.cpp: what it says, and the search for its device
    void lookForDevice(bool hotplug);
    void noteSeveral();
    void noteOpenError();
    std::string portNotOpened() const;
    std::string status() const;
    std::string linkStatus() const;
    const char* guardState() const;
    // feeder_sleep.cpp: sleeps, shutdowns and stops
    void guardSleep();
    void beforeSleep();
    void afterSleep();
    void beforeShutdown();
    health::StopRecord disarmOnStop();

    const ServiceOptions& opt_;
    StateWriter writer_; // every file, off this loop; outlives what uses it
    ServiceEvents events_;
    NoBlink noBlink_;
    Link link_;
    Reconnector reconnector_;
    const int changed_; // an eventfd the health checks and the sleep guard wake the loop with
    FeederHealth health_;
    FeederSnapshot now_;  // the feeder's state
    FeederSnapshot told_; // as systemd and the bus were last told it
    std::chrono::milliseconds metricsEvery_;
    std::string lastReport_ = "none yet";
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
    // Last: their threads, which send commands through the link, end first.
    std::unique_ptr<bus::FeederBus> bus_;
    std::unique_ptr<SleepGuard> sleepGuard_;
};

} // namespace kelp6::service
