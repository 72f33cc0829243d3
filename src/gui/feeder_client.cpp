#include "feeder_client.h"

#include "core/bus_names.h"
#include "slip/messages.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QVariantMap>

namespace kelp6 {

namespace {

const QString onlyName = QString::fromLatin1(feederBaseName);
const QString path = QString::fromLatin1(feederObjectPath);
const QString interface = QString::fromLatin1(feederInterface);

// A command waits for polkit, which may ask the user for a password, and then for the device.
constexpr int commandTimeoutMs = 120'000;
// The look at the bus before the start-up connect; the bus daemon answers in well under that.
constexpr int startLookTimeoutMs = 2'000;

EndCause causeFromName(const QString& name) {
    for (EndCause c : {EndCause::user, EndCause::lost, EndCause::exit, EndCause::cannotOpen})
        if (name == QLatin1String(endCauseName(c))) return c;
    return EndCause::lost; // a cause this window does not know: the session is gone all the same
}

QString commandLabel(std::uint8_t letter) {
    for (const Command& c : commands)
        if (c.letter == letter)
            return QString::fromUtf8(c.label.data(), static_cast<qsizetype>(c.label.size()));
    return {};
}

} // namespace

FeederClient::FeederClient(LinkEvents& events, Scheduler& blinker, QObject* parent)
    : QObject(parent), events_(events), blinker_(blinker), bus_(QDBusConnection::systemBus()) {
    if (!bus_.isConnected()) return; // no system bus: the window owns its device
    watcher_ =
        new QDBusServiceWatcher(onlyName, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    QObject::connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
                     [this](const QString& name, const QString&, const QString& owner) {
                         setPresent(name, !owner.isEmpty());
                     });
    askOwner(onlyName, true);
}

FeederClient::~FeederClient() {
    stopFollowing();
}

void FeederClient::setSerial(const std::string& serial, bool now) {
    const QString own = serial.empty() ? QString() : QString::fromStdString(feederBusName(serial));
    if (own == own_ || !watcher_) return;
    const QString before = target();
    if (!own_.isEmpty()) watcher_->removeWatchedService(own_);
    own_ = own;
    ownPresent_ = false;
    if (!own_.isEmpty()) {
        watcher_->addWatchedService(own_);
        askOwner(own_, now);
    }
    if (target() != before) emit targetChanged();
}

// Whether `name` has an owner. The watcher's signals already come for it, so an answer that
// crosses one of them says the same as the signal or later.
void FeederClient::askOwner(const QString& name, bool now) {
    QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    ask << name;
    if (now) {
        const QDBusMessage reply = bus_.call(ask, QDBus::Block, startLookTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            setPresent(name, reply.arguments().constFirst().toBool());
        return;
    }
    auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(ask, startLookTimeoutMs), this);
    QObject::connect(call, &QDBusPendingCallWatcher::finished, this,
                     [this, name](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         const QDBusPendingReply<bool> reply = *w;
                         if (reply.isValid() && (name == onlyName || name == own_))
                             setPresent(name, reply.value());
                     });
}

void FeederClient::setPresent(const QString& name, bool present) {
    const QString before = target();
    if (name == onlyName) onlyPresent_ = present;
    if (name == own_) ownPresent_ = present;
    if (target() != before) emit targetChanged();
}

QString FeederClient::target() const {
    if (ownPresent_) return own_;
    if (onlyPresent_) return onlyName;
    return {};
}

void FeederClient::follow() {
    const QString name = target();
    if (name.isEmpty()) return;
    stopFollowing();
    followed_ = name;
    const unsigned generation = ++generation_;
    subscribe(true);
    // Asked after the signals are subscribed to: a change the state does not show yet follows it.
    QDBusMessage getAll = QDBusMessage::createMethodCall(
        followed_, path, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("GetAll"));
    getAll << interface;
    auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(getAll), this);
    QObject::connect(call, &QDBusPendingCallWatcher::finished, this,
                     [this, generation](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         const QDBusPendingReply<QVariantMap> reply = *w;
                         if (generation != generation_ || !reply.isValid()) return;
                         const QVariantMap props = reply.value();
                         if (props.value(QStringLiteral("Connected")).toBool())
                             events_.connected(
                                 props.value(QStringLiteral("Port")).toString().toStdString(),
                                 props.value(QStringLiteral("Serial")).toString().toStdString(),
                                 false);
                     });
}

void FeederClient::stopFollowing() {
    if (followed_.isEmpty()) return;
    subscribe(false);
    followed_.clear();
    ++generation_;
}

void FeederClient::subscribe(bool on) {
    struct Signal {
        const char* name;
        const char* slot;
    };
    static const Signal signals_[] = {
        {"Report", SLOT(onReport(QByteArray, qlonglong))},
        {"Connected", SLOT(onConnected(QString, QString, bool))},
        {"Disconnected", SLOT(onDisconnected(QString, int))},
        {"Waiting", SLOT(onWaiting())},
        {"CommandRefused", SLOT(onCommandRefused(QString))},
        {"KeepAlivesWithheld", SLOT(onKeepAlivesWithheld(bool))},
    };
    for (const Signal& s : signals_) {
        const QString name = QString::fromLatin1(s.name);
        if (on)
            bus_.connect(followed_, path, interface, name, this, s.slot);
        else
            bus_.disconnect(followed_, path, interface, name, this, s.slot);
    }
}

void FeederClient::command(std::uint8_t letter) {
    const char* method = feederMethod(letter);
    if (followed_.isEmpty() || !method) return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(followed_, path, interface, QString::fromLatin1(method));
    call.setInteractiveAuthorizationAllowed(true); // polkit may ask for a password
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, commandTimeoutMs), this);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                     [this, letter](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         if (!w->isError())
                             return; // the answer is shown from the feeder's Report signal
                         const QDBusError error = w->error();
                         const QString name = error.name();
                         const bool refused = name == QLatin1String(busErrorAccessDenied) ||
                                              name == QLatin1String(feederErrorRefused) ||
                                              name == QLatin1String(busErrorLimitsExceeded);
                         const QString why = error.message().isEmpty() ? name : error.message();
                         emit commandFailed(QStringLiteral("%1 %2 by the feeder service: %3")
                                                .arg(commandLabel(letter),
                                                     refused ? QStringLiteral("refused")
                                                             : QStringLiteral("failed"),
                                                     why));
                     });
}

void FeederClient::onReport(const QByteArray& payload, qlonglong time) {
    ReaderOptions opt = reports_;
    opt.clock = [time] { return static_cast<std::time_t>(time); };
    handleReport(ByteView(reinterpret_cast<const std::uint8_t*>(payload.constData()),
                          static_cast<std::size_t>(payload.size())),
                 events_, blinker_, opt);
}

void FeederClient::onConnected(const QString& port, const QString& serial, bool back) {
    events_.connected(port.toStdString(), serial.toStdString(), back);
}

void FeederClient::onDisconnected(const QString& cause, int err) {
    events_.disconnected(causeFromName(cause), err);
}

void FeederClient::onWaiting() {
    events_.waiting();
}

void FeederClient::onCommandRefused(const QString& text) {
    events_.commandRefused(text.toStdString());
}

void FeederClient::onKeepAlivesWithheld(bool withheld) {
    events_.keepAlivesWithheld(withheld);
}

} // namespace kelp6
