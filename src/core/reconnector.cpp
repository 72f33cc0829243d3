/*
 * Brings the link back to its awaited device, either when a hotplug event arrives or when look()
 * is called. Both take a fresh port list and pass it to Link::reconnectIfBack(), so they belong on
 * the front-end's thread.
 */
#include "core/reconnector.h"

#include "utils/log.h"

namespace kelp6 {

Reconnector::Reconnector(Link& link, Enumerator enumerate, std::unique_ptr<HotplugSource> hotplug,
                         std::chrono::milliseconds poll)
    : link_(link), enumerate_(std::move(enumerate)), hotplug_(std::move(hotplug)), poll_(poll) {}

std::optional<Enumeration> Reconnector::enumerate() {
    Enumeration e = enumerate_();
    if (!e.ok) {
        // Only changes are logged: three failures in a row and then a success print two lines.
        if (!failing_) logPrintln(enumerationError(e) + "; the port list is kept");
        failing_ = true;
        return std::nullopt;
    }
    if (failing_) logPrintln("Serial ports enumerated again");
    failing_ = false;
    return e;
}

std::optional<Enumeration> Reconnector::onHotplug() {
    // An empty result means either no hotplug event or a failed enumeration.
    if (!hotplug_ || !hotplug_->drain()) return std::nullopt;
    std::optional<Enumeration> e = enumerate();
    if (e && link_.awaitingDevice()) {
        last_ = locate(link_.device(), *e);
        link_.reconnectIfBack(*e);
    }
    return e;
}

bool Reconnector::look() {
    if (!link_.awaitingDevice()) return false;
    const std::optional<Enumeration> e = enumerate();
    // Without a list, a port known by its name can still be found by that name.
    const Enumeration ports = e ? *e : Enumeration{false, {}, {}};
    last_ = locate(link_.device(), ports);
    return link_.reconnectIfBack(ports);
}

} // namespace kelp6
