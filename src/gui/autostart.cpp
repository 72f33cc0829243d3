#include "autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace kelp6 {

QString autostartPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/org.kelp6.monitor.desktop");
}

bool setStartAtLogin(bool on) {
    const QString path = autostartPath();
    if (!on) return !QFileInfo::exists(path) || QFile::remove(path);
    if (!QDir().mkpath(QFileInfo(path).path())) return false;
    // A desktop entry's Exec line: the path quoted, with its reserved characters escaped.
    QString exec = QCoreApplication::applicationFilePath();
    for (const char* c : {"\\", "\"", "`", "$"})
        exec.replace(QLatin1String(c), QLatin1String("\\") + QLatin1String(c));
    exec.replace(QLatin1String("%"), QLatin1String("%%"));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=KELP-6 Monitor\n"
                                         "Comment=Keeps the KELP-6 watchdog fed\n"
                                         "Exec=\"%1\"\n"
                                         "Icon=org.kelp6.monitor\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(exec);
    file.write(entry.toUtf8());
    return file.commit();
}

} // namespace kelp6
