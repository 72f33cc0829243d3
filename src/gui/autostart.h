#pragma once
// "Start at login": the XDG autostart entry that makes the desktop start the monitor, and with
// it the feeding, when the user logs in.
#include <QCoreApplication>
#include <QString>

namespace kelp6 {

// $XDG_CONFIG_HOME/autostart/org.kelp6.monitor.desktop
QString autostartPath();
// Writes the entry that starts `program` (on) or removes it (off); false when that failed.
bool setStartAtLogin(bool on, const QString& program = QCoreApplication::applicationFilePath());
// `program` as one quoted argument of a desktop entry's Exec line, escaped twice as the desktop
// entry format wants: for the quotes, then for the value.
QString desktopExecArgument(const QString& program);

} // namespace kelp6
