/*
 * Copies the feeder's snapshot into the two outward views, with no locking or I/O of its own.
 */
#include "feeder_snapshot.h"

namespace kelp6::service {

Metrics metricsOf(const FeederSnapshot& s, unsigned long long answers, std::uint64_t lastAnswerUs) {
    Metrics m;
    m.port = s.port;
    m.serial = s.serial;
    m.linkUp = s.connected;
    m.keepAliveAnswers = answers;
    m.linkLosses = s.linkLosses;
    m.reconnects = s.reconnects;
    // Zero leaves the field unset; 1500000 microseconds become 1.5 seconds.
    if (lastAnswerUs) m.lastAnswerUnixSeconds = lastAnswerUs / 1e6;
    // A reading from an earlier link is held back here, while propertiesOf passes it on with its
    // time.
    if (s.temperatureOfThisLink) m.temperatureCelsius = s.lastTemperature;
    m.state = s.state;
    return m;
}

bus::FeederProperties propertiesOf(const FeederSnapshot& s) {
    bus::FeederProperties p;
    p.port = s.port;
    p.serial = s.serial;
    p.connected = s.connected;
    p.feeding = s.feeding;
    p.dryRun = s.dryRun;
    p.lastTemperature = s.lastTemperature;
    p.lastTemperatureUs = s.lastTemperatureUs;
    p.lastReset = s.lastReset;
    p.state = s.state;
    p.status = s.status;
    return p;
}

} // namespace kelp6::service
