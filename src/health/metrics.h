#pragma once
// The health figures in the Prometheus text format, to be appended to the feeder's metrics
// file: whether it feeds, whether this is a dry run, whether the configuration in force is the
// one on disk, each check's state, the last reset's reason and the KELP-6's latest log event.
// Every sample carries the feeder's port and serial labels, as its link figures do.
#include "health/monitor.h"

#include <optional>
#include <string>

namespace kelp6::health {

struct HealthMetricsInput {
    HealthSnapshot snapshot;
    std::optional<StoredReason> lastReset;  // what last-reset.json said at the start
    std::optional<DeviceEvent> deviceEvent; // the device's latest log event, when read
    std::string bootId;                     // this boot's, to tell a reset from a restart
    std::string port = {};   // the feeder's labels: the same as its link figures carry
    std::string serial = {}; // (empty while not known)
    // Whether the configuration in force is the one on disk, loaded cleanly (true also when
    // there is none to load); false while a mistake in it keeps an older one, or none, in force.
    bool configOk = true;
};

std::string formatHealthMetrics(const HealthMetricsInput& in);

} // namespace kelp6::health
