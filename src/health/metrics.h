#pragma once
// The health figures in the Prometheus text format, to be appended to the feeder's metrics
// file: whether it feeds, whether this is a dry run, each check's state, the last reset's
// reason and the KELP-6's latest log event.
#include "health/monitor.h"

#include <optional>
#include <string>

namespace kelp6::health {

struct HealthMetricsInput {
    HealthSnapshot snapshot;
    std::optional<StoredReason> lastReset;  // what last-reset.json said at the start
    std::optional<DeviceEvent> deviceEvent; // the device's latest log event, when read
    std::string bootId;                     // this boot's, to tell a reset from a restart
};

std::string formatHealthMetrics(const HealthMetricsInput& in);

} // namespace kelp6::health
