#pragma once
// The reset reason, kept in the state folder so that it can be read after the reset. While the
// service runs, reset-reason.json says why the machine would be reset now: "unknown" (written
// at start: a hang of the feeder itself or a power loss leaves it so), the failed check once
// one has tripped, "stopped" after a clean stop. At the next start it becomes last-reset.json.
// device-event.json holds the KELP-6's latest log event, which the service stores at each
// connect. Each file is one JSON object, written durably.
#include "health/conditions.h"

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

struct StoredReason {
    std::string reason; // "check failed", "unknown", "stopped"
    std::string check, type, valueText, thresholdText, bootId;
    std::optional<double> value, threshold;
    std::optional<long long> time; // Unix seconds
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

class ReasonStore {
  public:
    explicit ReasonStore(std::string stateDir, std::string procRoot = "/proc");

    // At the service's start: the previous run's reason becomes last-reset.json, and the
    // current one reads "unknown". Each returns empty on success, else what failed.
    std::string startRun();
    std::string recordTrip(const TripReason& t);
    std::string recordStop();
    std::string recordDeviceEvent(const DeviceEvent& e);

    const std::string& dir() const { return dir_; }
    std::string bootId() const;

  private:
    std::string dir_, procRoot_;
};

// Reads last-reset.json and device-event.json in `stateDir`.
LastReset readLastReset(const std::string& stateDir);

// The JSON text of a trip reason, with the boot id.
std::string tripJson(const TripReason& t, const std::string& bootId);

} // namespace kelp6::health
