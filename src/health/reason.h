#pragma once
// The reset reason, kept in the state folder so that it can be read after the reset. While the
// service runs, reset-reason.json says why the machine would be reset now: "unknown" (written
// at start: a hang of the feeder itself or a power loss leaves it so), the failed check once
// one has tripped, "shutting down" once the machine began a planned shutdown, "stopped" after a
// clean stop, with what became of the device's timer and whether the machine was shutting down.
// At the next start it becomes last-reset.json.
// device-event.json holds the KELP-6's latest log event, which the service stores at each
// connect. Each file is one JSON object, written durably. A trip cancelled by an admin (a clean
// stop, kelp6ctl inhibit) keeps its reason with "cancelled" set; one not cancelled is still in
// force for a new run in the same boot, whatever ended the run that tripped.
#include "health/conditions.h"
#include "utils/state_writer.h"

#include <functional>
#include <optional>
#include <string>

namespace kelp6::health {

inline constexpr const char* defaultStateDir = "/var/lib/kelp6ctl";

struct TripReason {
    std::string check, type;
    std::optional<double> value, threshold; // numbers where the check has them
    std::string valueText, thresholdText;   // as shown to people
    int failures = 0;
    WallTime time;
};

// What a clean stop did to the device's timer.
inline constexpr const char* stopDisarmed = "disarmed";       // stopped, the device confirmed
inline constexpr const char* stopUnconfirmed = "unconfirmed"; // Stop timer sent, no answer
inline constexpr const char* stopKeptArmed = "armed";         // left armed on purpose
inline constexpr const char* stopNoDevice = "no device";      // none connected at the stop

struct StopRecord {
    std::string device;    // one of the above
    bool shutdown = false; // the machine was shutting down (reboot or poweroff)
};

struct StoredReason {
    std::string reason; // "check failed", "unknown", "shutting down", "stopped"
    std::string check, type, valueText, thresholdText, bootId;
    std::optional<double> value, threshold;
    std::optional<long long> time; // Unix seconds
    int failures = 0;
    std::string cancelled; // a trip an admin cancelled: "stop" or "inhibit"; empty: none
    std::optional<long long> cancelledTime;
    std::string device; // a clean stop's StopRecord
    bool shutdown = false;
};

struct DeviceEvent {
    std::string kind; // "Reset" or "Power", as the device's log names it
    long long time = 0;
};

struct LastReset {
    std::optional<StoredReason> reason; // absent before the first restart
    std::optional<DeviceEvent> deviceEvent;
    std::string error; // a file that exists but cannot be read or parsed
};

// The reason as one line for people: what tripped, when, whether it was cancelled, and whether
// it was in the boot `currentBoot` (so the machine was not reset).
std::string describeReason(const StoredReason& r, const std::string& currentBoot);

// What a start finds in the state folder.
struct RunStart {
    std::optional<StoredReason> lastReset; // why the machine was last reset (last-reset.json)
    // A trip of this boot that no admin cancelled: the run before this one tripped and then
    // died (killed, crashed, restarted by systemd's watchdog). It stays in force.
    std::optional<StoredReason> tripInForce;
    std::string problem; // a file there that is not what it should be, said once
};

// Reads the state folder at once; every write goes through the StateWriter, so none of these
// waits on the disk. A write that fails is handed to `failed` ("PATH: reason") on the writer's
// thread.
class ReasonStore {
  public:
    ReasonStore(std::string stateDir, StateWriter& writer,
                std::function<void(const std::string&)> failed, std::string procRoot = "/proc");

    // At the service's start: the previous run's reason becomes last-reset.json, and the
    // current one reads "unknown", or the trip still in force.
    RunStart startRun();
    void recordTrip(const TripReason& t);
    // An admin cancelled the trip in force: "stop" (a clean stop) or "inhibit". The reason
    // keeps the trip, with how and when it was cancelled.
    void recordCancel(const TripReason& t, const std::string& how, const StopRecord& stop = {});
    void recordStop(const StopRecord& stop);
    // The machine began a planned shutdown: a reset before the stop that should follow happened
    // while it was shutting down.
    void recordShutdown();
    void recordDeviceEvent(const DeviceEvent& e);

    const std::string& dir() const { return dir_; }
    std::string bootId() const;

  private:
    void write(const std::string& name, const std::string& text);

    std::string dir_, procRoot_;
    StateWriter& writer_;
    std::function<void(const std::string&)> failed_;
};

// The boot id of the system whose /proc is at `procRoot`; empty when it cannot be read.
std::string bootIdOf(const std::string& procRoot);

// The trip a stored reason tells of, as the monitor holds one.
TripReason tripOf(const StoredReason& r);

// Reads last-reset.json and device-event.json in `stateDir`.
LastReset readLastReset(const std::string& stateDir);

// The JSON text of a trip reason, with the boot id; `cancelled` and its time when set.
std::string tripJson(const TripReason& t, const std::string& bootId,
                     const std::string& cancelled = {}, std::optional<long long> cancelledTime = {},
                     const StopRecord& stop = {});

} // namespace kelp6::health
