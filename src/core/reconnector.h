#pragma once
// Waiting for a link's device, for both front-ends: the window drives it from its event loop,
// the service from its poll loop. Hot-plug events (core/hotplug.h) bring a returning device
// back at once; a slow poll catches what sends no event (a container without udev, a port that
// refused the first try because it was still busy). An enumeration that fails here is logged
// once and never ends the program: the monitor goes on feeding, or waiting, as before.
#include "core/hotplug.h"
#include "core/link.h"

#include <chrono>
#include <memory>
#include <optional>

namespace kelp6 {

class Reconnector {
  public:
    Reconnector(Link& link, Enumerator enumerate, std::unique_ptr<HotplugSource> hotplug,
                std::chrono::milliseconds poll = std::chrono::milliseconds(500));

    // The descriptor to watch for hot-plug events; -1 when there is none.
    int fd() const { return hotplug_ ? hotplug_->fd() : -1; }
    // How often to call look() while the link waits for its device.
    std::chrono::milliseconds pollPeriod() const { return poll_; }
    bool waiting() const { return link_.awaitingDevice(); }

    // Reads the pending hot-plug events. When a serial port came or went, returns the ports now
    // attached (for the front-end's list), after looking for the awaited device among them.
    // Nothing when no port changed or the enumeration failed.
    std::optional<Enumeration> onHotplug();
    // Looks for the awaited device; true when a session started.
    bool look();
    // What the last look found: where the device is, or the KELP-6 ports found when it means
    // any single one and there are several.
    Located lastLook() const { return last_; }

  private:
    std::optional<Enumeration> enumerate();

    Link& link_;
    const Enumerator enumerate_;
    const std::unique_ptr<HotplugSource> hotplug_;
    const std::chrono::milliseconds poll_;
    bool failing_ = false; // the enumeration failed last time: logged once
    Located last_;
};

} // namespace kelp6
