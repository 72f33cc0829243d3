#pragma once
// A feeder service on the test's own bus (support/private_bus.h) whose state, answers and signals
// the test sets, for the window's tests.
#include "bus/feeder1.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QVariantMap>
#include <string>
#include <vector>

namespace kelp6::test {

// A feeder on the bus whose state, answers and signals the test sets: its object answers the
// interface's methods and Properties.Get and GetAll; each interface call is recorded.
class StandInFeeder final : public QDBusVirtualObject {
  public:
    struct Call {
        QString method;
        bool interactive;
    };

    explicit StandInFeeder(const std::string& busName)
        : name_(QString::fromStdString(busName)), connName_(QStringLiteral("feeder-") + name_),
          bus_(QDBusConnection::connectToBus(QDBusConnection::SystemBus, connName_)) {
        bus_.registerVirtualObject(QString::fromLatin1(bus::feederObjectPath), this);
    }
    ~StandInFeeder() override {
        bus_.unregisterObject(QString::fromLatin1(bus::feederObjectPath));
        QDBusConnection::disconnectFromBus(connName_);
    }

    bool start() { return bus_.registerService(name_); }
    bool stop() { return bus_.unregisterService(name_); }

    void emitSignal(const char* name, const QVariantList& args) {
        QDBusMessage s = QDBusMessage::createSignal(QString::fromLatin1(bus::feederObjectPath),
                                                    QString::fromLatin1(bus::feederInterface),
                                                    QString::fromLatin1(name));
        s.setArguments(args);
        bus_.send(s);
    }

    // Sets a property and tells its change, with its value or (`withValue` false) without.
    void setProperty(const QString& name, const QVariant& value, bool withValue = true) {
        props[name] = value;
        QDBusMessage s = QDBusMessage::createSignal(
            QString::fromLatin1(bus::feederObjectPath),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
        s << QString::fromLatin1(bus::feederInterface)
          << (withValue ? QVariantMap{{name, value}} : QVariantMap())
          << (withValue ? QStringList() : QStringList{name});
        bus_.send(s);
    }

    QVariantMap props{{QStringLiteral("Connected"), false},
                      {QStringLiteral("Port"), QString()},
                      {QStringLiteral("Serial"), QString()}};
    std::vector<Call> calls;
    // The reply to the next interface call: an error of that name, or the answer when empty.
    QString errorName;
    QString errorText;
    QByteArray answer = QByteArray("T\x01\x02", 3);
    // Answers nothing at all, as a feeder or a bus daemon that hangs; the calls are recorded.
    bool silent = false;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
        if (silent) {
            calls.push_back({m.member(), m.isInteractiveAuthorizationAllowed()});
            return true;
        }
        if (m.interface() == QLatin1String("org.freedesktop.DBus.Properties") &&
            m.member() == QLatin1String("GetAll")) {
            bus.send(m.createReply(QVariant(props)));
            return true;
        }
        if (m.interface() == QLatin1String("org.freedesktop.DBus.Properties") &&
            m.member() == QLatin1String("Get")) {
            const QVariant v = props.value(m.arguments().value(1).toString());
            bus.send(m.createReply(QVariant::fromValue(QDBusVariant(v))));
            return true;
        }
        if (m.interface() != QLatin1String(bus::feederInterface)) return false;
        calls.push_back({m.member(), m.isInteractiveAuthorizationAllowed()});
        if (!errorName.isEmpty()) {
            bus.send(m.createErrorReply(errorName, errorText));
            return true;
        }
        bus.send(m.createReply(QVariantList{answer, QVariant::fromValue<qint64>(1700000000)}));
        return true;
    }

  private:
    const QString name_;
    const QString connName_;
    QDBusConnection bus_;
};

} // namespace kelp6::test
