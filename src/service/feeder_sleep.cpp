#include "feeder.h"

#include "utils/log.h"
#include "utils/seconds_text.h"

namespace kelp6::service {

// logind's sleep and shutdown, on the sleep guard's thread. Disarming waits for the device at
// most disarmWait, well inside logind's InhibitDelayMaxSec (5 s by default).
void Feeder::guardSleep() {
    SleepGuardOptions so;
    so.beforeSleep = [this] { beforeSleep(); };
    so.afterSleep = [this] { afterSleep(); };
    so.beforeShutdown = [this] { beforeShutdown(); };
    sleepGuard_ = std::make_unique<SleepGuard>(std::move(so));
}

void Feeder::beforeSleep() {
    if (health_.withholding()) {
        // A machine whose checks tripped is reset all the same, asleep or not.
        logPriorityLine(Priority::notice,
                        "Going to sleep with keep-alives withheld: the KELP-6 stays armed");
        return;
    }
    asleep_.store(true);
    const Link::Disarm d = link_.disarm(opt_.disarmWait);
    wakeLoop();
    if (d == Link::Disarm::confirmed)
        logPriorityLine(Priority::notice, "Going to sleep: stopped the KELP-6's timer");
    else if (d == Link::Disarm::noAnswer)
        logPriorityLine(Priority::warning,
                        "Going to sleep: the KELP-6 did not confirm Stop timer within " +
                            secondsText(opt_.disarmWait) + "; it may reset this machine");
    else
        logPriorityLine(Priority::notice, "Going to sleep with no KELP-6 connected: nothing is "
                                          "fed until the wake");
}

void Feeder::afterSleep() {
    health_.restartGrace(); // evidence that slept with the machine is not held against it
    const bool was = asleep_.exchange(false);
    link_.rearm(); // nothing goes out while a trip withholds the keep-alives
    wakeLoop();
    if (health_.withholding())
        logPriorityLine(Priority::notice, "Awake: keep-alives stay withheld");
    else if (was)
        logPriorityLine(Priority::notice, "Awake: feeding the KELP-6 again");
}

void Feeder::beforeShutdown() {
    shuttingDown_.store(true);
    health_.shuttingDown();
    // Kept before logind goes on: a reset during the shutdown is then told as one.
    writer_.flush(std::chrono::seconds(1));
    const bool armed = opt_.keepArmed || health_.keepArmed();
    logPriorityLine(Priority::notice,
                    armed ? "The machine is shutting down with keep_armed: the KELP-6 stays "
                            "armed and resets it unless a feeder feeds it again within its "
                            "time-out"
                          : "The machine is shutting down: the KELP-6's timer is stopped when "
                            "this feeder stops, after the services it guards");
}

// A clean stop (SIGTERM, SIGINT): the device is disarmed, as a kernel watchdog's magic close
// does, unless it is to stay armed. A crash, a kill or a hang never comes here.
health::StopRecord Feeder::disarmOnStop() {
    health::StopRecord record;
    record.shutdown = shuttingDown_.load();
    if (opt_.keepArmed || health_.keepArmed()) {
        record.device = health::stopKeptArmed;
        logPriorityLine(Priority::notice,
                        "Left the KELP-6 armed (keep_armed): it resets this machine unless a "
                        "feeder feeds it within its time-out");
        return record;
    }
    switch (link_.disarm(opt_.disarmWait)) {
    case Link::Disarm::confirmed:
        record.device = health::stopDisarmed;
        logPriorityLine(Priority::notice,
                        "Stopped the KELP-6's timer: this machine is no longer guarded");
        break;
    case Link::Disarm::noAnswer:
        record.device = health::stopUnconfirmed;
        logPriorityLine(Priority::warning, "The KELP-6 did not confirm Stop timer within " +
                                               secondsText(opt_.disarmWait) +
                                               ": it may still reset this machine");
        break;
    case Link::Disarm::notConnected:
        record.device = health::stopNoDevice;
        logPriorityLine(Priority::notice,
                        "No KELP-6 connected at the stop: if one is attached and armed, it "
                        "resets this machine after its time-out");
        break;
    }
    return record;
}

} // namespace kelp6::service
