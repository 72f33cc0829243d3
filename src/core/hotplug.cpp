/*
 * Turns udev's tty events into one yes or no for a caller that polls. When setup fails monitor_
 * stays null, and the object remains usable: fd() gives -1 and drain() false.
 */
#include "core/hotplug.h"

#include <cstring>
#include <libudev.h>

namespace kelp6 {

UdevHotplug::UdevHotplug() {
    udev_ = udev_new();
    if (!udev_) return;
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    // The filter goes in before receiving is enabled, because libudev installs it as listening
    // starts.
    if (!monitor_ ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
        if (monitor_) udev_monitor_unref(monitor_);
        monitor_ = nullptr;
    }
}

UdevHotplug::~UdevHotplug() {
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
}

int UdevHotplug::fd() const {
    return monitor_ ? udev_monitor_get_fd(monitor_) : -1;
}

bool UdevHotplug::drain() {
    if (!monitor_) return false;
    bool changed = false;
    // The monitor's socket does not block: this returns null once the events are read.
    while (udev_device* d = udev_monitor_receive_device(monitor_)) {
        const char* action = udev_device_get_action(d);
        // Other actions, such as "change", are read and released without counting; left unread,
        // they would keep the descriptor readable and wake the poll again at once.
        if (action && (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0))
            changed = true;
        udev_device_unref(d);
    }
    return changed;
}

} // namespace kelp6
