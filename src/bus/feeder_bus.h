#pragma once
// The feeder on the system bus (docs/dbus.md): its device's state as properties, the link's
// events as signals, and the six commands as methods that polkit guards. It runs on a thread of
// its own, so a slow or flooding client never delays the loop that feeds and pings systemd: the
// loop only posts to it. The feeding never depends on the bus: without one, or when it goes,
// this says so once and tries again every few seconds.
#include "bus/feeder1.h"
#include "core/link_events.h"
#include "utils/bytes.h"
#include "utils/queue.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kelp6::bus {

struct FeederBusOptions {
    std::string name; // the well-known name to take
    // Queues a command to the device (on the bus thread); false when it was refused.
    std::function<bool(std::uint8_t letter)> send;
    // The Unix time in microseconds of the last keep-alive answer (0: none yet), read when a
    // client asks: the answers come every few seconds and are counted where they arrive.
    std::function<std::uint64_t()> lastAnswerUs;
    std::chrono::milliseconds answerTimeout = feederAnswerBound;
    std::chrono::milliseconds retryEvery{5000}; // when there is no bus, or the name is taken
    unsigned maxPending = 64;         // calls waiting for polkit or the device, of all but root
    unsigned maxPendingPerCaller = 8; // of one user, over all its connections
    unsigned maxPendingRoot = 16;     // root's own, which no other user can take
    // polkit's action names for the commands that read and those that change the device.
    std::string readAction = "org.kelp6.feeder.read";
    std::string controlAction = "org.kelp6.feeder.control";
};

class FeederBus final : public LinkEventValues {
  public:
    explicit FeederBus(FeederBusOptions opt);
    // Stops the thread; calls still waiting get an error.
    ~FeederBus() override;
    FeederBus(const FeederBus&) = delete;
    FeederBus& operator=(const FeederBus&) = delete;

    // What the properties show, from the feeder's loop when anything changed (the last
    // keep-alive answer's time aside: FeederBusOptions::lastAnswerUs); never waits on the bus.
    void update(const FeederProperties& state);

    // The link's events, from its threads, in the order they happen: signals to the clients,
    // and the end of the calls that wait for an answer from a device that is gone. Never waits
    // on the bus.
    void told(LinkEvent e) override;

    struct Impl; // the bus thread's own state

  private:
    void post(std::function<void(Impl&)> fn);
    void run(std::stop_token st);

    std::unique_ptr<Impl> impl_;
    // Calls for the bus thread, run there in the order they were posted; its eventfd wakes the
    // thread's poll, and its close() the stop.
    Queue<std::function<void(Impl&)>> posted_{true};
    std::jthread thread_;
};

} // namespace kelp6::bus
