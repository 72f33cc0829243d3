/*
 * Sends desktop notifications over the session bus with one call in flight at a time. While a
 * reply is pending, show() parks the notice in next_. The reply handler stores the id, then sends
 * the parked notice so that it replaces its predecessor.
 */
#include "notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace kelp6 {

void DbusNotifier::show(const QString& text, bool urgent) {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return;
    if (waiting_) {
        next_ = Notice{text, urgent}; // the latest wins
        return;
    }
    send({text, urgent});
}

void DbusNotifier::send(const Notice& n) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // The service expects urgency as a byte, hence uchar: 2 is critical, 1 normal.
    const QVariantMap hints{
        {QStringLiteral("urgency"), QVariant::fromValue<uchar>(n.urgent ? 2 : 1)},
        {QStringLiteral("desktop-entry"), QStringLiteral("org.kelp6.monitor")}};
    // An id_ of 0 replaces nothing; the final -1 leaves the expiry to the service.
    call << QStringLiteral("KELP-6 Monitor") << id_ << QStringLiteral("org.kelp6.monitor") << n.text
         << QString() << QStringList() << hints << qint32(-1);
    waiting_ = true;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                     [this](QDBusPendingCallWatcher* w) {
                         QDBusPendingReply<quint32> reply = *w;
                         // An error reply keeps the old id_.
                         if (reply.isValid()) id_ = reply.value();
                         w->deleteLater();
                         // Cleared before send(), which sets it again for the parked notice.
                         waiting_ = false;
                         if (auto next = std::exchange(next_, std::nullopt)) send(*next);
                     });
}

} // namespace kelp6
