/*
 * Turns what the link, the reconnector and the health checks report into log lines and the
 * one-line status. Each look for the device is followed by the notes on its result, which remember
 * what was last logged so that repeated looks do not fill the log. The status texts are computed
 * afresh at each call and change nothing.
 */
#include "feeder.h"

#include "utils/log.h"

#include <cerrno>
#include <cstring>

namespace kelp6::service {

std::string listed(const std::vector<PortInfo>& ports) {
    std::string out;
    for (const PortInfo& p : ports)
        out += (out.empty() ? "" : ", ") + p.name + " (" +
               (p.serial.empty() ? std::string("no serial number") : p.serial) + ")";
    return out;
}

void Feeder::noteSeveral() {
    const Located at = reconnector_.lastLook();
    const std::string found = listed(at.several);
    // An empty list is remembered too, so the same devices are logged again if they went away in
    // between.
    if (found == severalLogged_) return;
    severalLogged_ = found;
    if (!found.empty())
        logPrintln("Several KELP-6 found: " + found +
                   "; choose one with --serial (kelp6ctl@SERIAL.service)");
}

void Feeder::lookForDevice(bool hotplug) {
    if (hotplug)
        reconnector_.onHotplug();
    else
        reconnector_.look();
    // The look comes first: both notes read the result it leaves behind.
    if (link_.device().empty()) noteSeveral();
    noteOpenError();
}

// A device found that cannot be opened is tried again at each look; what stops it is logged
// once each time it changes.
void Feeder::noteOpenError() {
    // A connection counts as error 0 and clears the memory: EBUSY, EBUSY, connected, EBUSY logs
    // two lines, not one or three.
    const int err = link_.connected() ? 0 : link_.lastConnectError();
    if (err == openErrorLogged_) return;
    openErrorLogged_ = err;
    if (err == 0) return;
    logPrintln("Cannot open " + portNotOpened() + ": " + std::strerror(err) +
               (err == EBUSY ? " (held by another program)" : "") + "; trying again");
}

// The port of the last attempt that failed: where the device was found, else the name asked for.
std::string Feeder::portNotOpened() const {
    const Located at = reconnector_.lastLook();
    if (!at.name.empty()) return at.name;
    const DeviceId want = link_.device();
    return want.name.empty() ? describe(want) : want.name;
}

std::string Feeder::status() const {
    std::string s = linkStatus();
    if (const std::string note = health_.configNote(); !note.empty()) s += "; " + note;
    return s;
}

// The guard's state, as the bus, the metrics and `kelp6ctl status` name it.
const char* Feeder::guardState() const {
    // The order decides: a trip outranks the link's state, and a disarmed link without a device is
    // "disarmed", not "waiting". linkStatus tests in the same order, so the word and the sentence
    // agree.
    if (health_.withholding()) return "withholding";
    if (!link_.armed()) return "disarmed";
    if (!link_.connected()) return "waiting";
    return "armed";
}

std::string Feeder::linkStatus() const {
    if (const auto withheld = health_.withholding()) return *withheld;
    if (!link_.armed())
        return asleep_.load() ? "Disarmed while the machine sleeps: the KELP-6's timer is stopped"
                              : "Disarmed: the KELP-6's timer is stopped";
    if (link_.connected()) {
        const std::string serial = link_.deviceSerial();
        return "Connected to " + link_.portName() + (serial.empty() ? "" : " (" + serial + ")") +
               "; last report: " + lastReport_;
    }
    // Reached only when armed and not connected; several devices found are told before an open
    // error.
    const Located at = reconnector_.lastLook();
    if (!at.several.empty())
        return "Several KELP-6 found: " + listed(at.several) + "; choose one with --serial";
    if (const int err = link_.lastConnectError(); err == EBUSY)
        return "Port held by another program: " + portNotOpened();
    else if (err != 0)
        return "Cannot open " + portNotOpened() + ": " + std::strerror(err) + "; trying again";
    return "Waiting for " + describe(link_.device());
}

} // namespace kelp6::service
