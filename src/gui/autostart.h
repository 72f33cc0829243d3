#pragma once
// "Start at login": the XDG autostart entry that makes the desktop start the monitor, and with
// it the feeding, when the user logs in.
#include <QString>

namespace kelp6 {

// $XDG_CONFIG_HOME/autostart/org.kelp6.monitor.desktop
QString autostartPath();
// Writes the entry for this program (on) or removes it (off); false when that failed.
bool setStartAtLogin(bool on);

} // namespace kelp6
