/*
 * Turns starting at login on or off by writing or removing one desktop entry in the user's
 * configuration directory. The program's path goes through two rounds of escaping before it is put
 * in the Exec line, and the entry is replaced as a whole or not at all.
 */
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

QString desktopExecArgument(const QString& program) {
    // Inside the quotes, ", `, $ and \ take a backslash; then the value's own escapes double
    // every backslash and spell out control characters; a literal % is %%.
    QString quoted;
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    // Runs over the result of the first pass, so the backslashes added there are doubled too: a$b
    // becomes a\$b and then a\\$b, and a single backslash ends up as four.
    QString value;
    for (const QChar c : quoted) {
        if (c == QLatin1Char('\\'))
            value += QLatin1String("\\\\");
        else if (c == QLatin1Char('\n'))
            value += QLatin1String("\\n");
        else if (c == QLatin1Char('\t'))
            value += QLatin1String("\\t");
        else if (c == QLatin1Char('\r'))
            value += QLatin1String("\\r");
        else if (c == QLatin1Char('%'))
            value += QLatin1String("%%");
        else
            value += c;
    }
    return QLatin1Char('"') + value + QLatin1Char('"');
}

bool setStartAtLogin(bool on, const QString& program) {
    const QString path = autostartPath();
    // An entry that is already missing counts as removed, so switching off twice succeeds.
    if (!on) return !QFileInfo::exists(path) || QFile::remove(path);
    if (!QDir().mkpath(QFileInfo(path).path())) return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=KELP-6 Monitor\n"
                                         "Comment=Keeps the KELP-6 watchdog fed\n"
                                         "Exec=%1\n"
                                         "Icon=org.kelp6.monitor\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(desktopExecArgument(program));
    // QSaveFile remembers a failed write and makes commit return false, which leaves an earlier
    // entry as it was.
    file.write(entry.toUtf8());
    return file.commit();
}

} // namespace kelp6
