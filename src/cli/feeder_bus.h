#pragma once
// The feeder on the system bus (docs/dbus.md): its device's state as properties, the link's
// events as signals, and the six commands as methods that polkit guards. It runs on a thread of
// its own, so a slow or flooding client never delays the loop that feeds and pings systemd: the
// loop only posts to it. The feeding never depends on the bus: without one, or when it goes,
// this says so once and tries again every few seconds.
#include "core/bus_names.h"
#include "service_events.h"
#include "utils/bytes.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kelp6::cli {

// What the properties show; the loop posts a new copy when anything changes.
struct FeederBusState {
    std::string port, serial;
    bool connected = false;
    bool feeding = true;
    bool dryRun = false;
    std::uint64_t lastKeepAliveAnswerUs = 0; // Unix time; 0: none yet; kept by the bus thread
    double lastTemperature = 0;
    std::uint64_t lastTemperatureUs = 0; // 0: none yet
    std::string lastReset;
    std::string state = "waiting"; // one of feederStates (metrics.h)
    std::string status;
    bool operator==(const FeederBusState&) const = default;
};

struct FeederBusOptions {
    std::string name; // the well-known name to take
    // Queues a command to the device (on the bus thread); false when it was refused.
    std::function<bool(std::uint8_t letter)> send;
    std::chrono::milliseconds answerTimeout = feederAnswerBound;
    std::chrono::milliseconds retryEvery{5000}; // when there is no bus, or the name is taken
    unsigned maxPending = 64;         // calls waiting for polkit or the device, of all but root
    unsigned maxPendingPerCaller = 8; // of one user, over all its connections
    unsigned maxPendingRoot = 16;     // root's own, which no other user can take
    // polkit's action names for the commands that read and those that change the device.
    std::string readAction = "org.kelp6.feeder.read";
    std::string controlAction = "org.kelp6.feeder.control";
};

class FeederBus {
  public:
    explicit FeederBus(FeederBusOptions opt);
    // Stops the thread; calls still waiting get an error.
    ~FeederBus();
    FeederBus(const FeederBus&) = delete;
    FeederBus& operator=(const FeederBus&) = delete;

    // From the feeder's loop (`update`) or the link's threads (`event`); never waits on the bus.
    // The last keep-alive answer's time is taken from the events, not from `update`.
    void update(const FeederBusState& state);
    void event(const ServiceEvents::Event& e);

    struct Impl; // the bus thread's own state

  private:
    void post(std::function<void(Impl&)> fn);
    void run(std::stop_token st);

    std::unique_ptr<Impl> impl_;
    const int wake_; // an eventfd: posts are waiting
    std::mutex m_;
    std::deque<std::function<void(Impl&)>> posted_;
    std::jthread thread_;
};

} // namespace kelp6::cli
