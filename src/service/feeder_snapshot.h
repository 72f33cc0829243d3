#pragma once
// What the feeder knows of its guard, as one value its loop keeps: the metrics file, the bus's
// properties (which `kelp6ctl status` reads) and systemd's STATUS= are views of it. The count of
// keep-alive answers and the time of the last are kept where the answers arrive
// (ServiceEvents), since they change every few seconds without waking the loop.
#include "bus/feeder1.h"
#include "metrics_file.h"

#include <cstdint>
#include <string>

namespace kelp6::service {

struct FeederSnapshot {
    std::string port, serial; // of the device fed; before the first, of the one asked for
    bool connected = false;
    bool feeding = false; // keep-alives go out to an armed device
    bool dryRun = false;
    std::string state = "waiting"; // one of feederStates
    std::string status;            // what the feeder does, in a line
    std::string lastReset;         // what the start found
    double lastTemperature = 0;
    std::uint64_t lastTemperatureUs = 0; // Unix time; 0: none yet
    bool temperatureOfThisLink = false;  // read from the device connected now
    unsigned long long linkLosses = 0, reconnects = 0;
    bool operator==(const FeederSnapshot&) const = default;
};

// The metrics file's figures; `answers` and `lastAnswerUs` (0: none) from where they are counted.
Metrics metricsOf(const FeederSnapshot& s, unsigned long long answers, std::uint64_t lastAnswerUs);
// The bus's properties (the last keep-alive answer's time is read when a client asks).
bus::FeederProperties propertiesOf(const FeederSnapshot& s);

} // namespace kelp6::service
