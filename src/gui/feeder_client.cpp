/*
 * Keeps a set of the feeder names on the system bus, picks one as the target and, once told to
 * follow it, turns its D-Bus signals into calls on the link events. Changes of the target are only
 * announced; the following itself changes in follow and stopFollowing. Calls to the feeder are
 * asynchronous and bounded in time. A generation number, raised whenever the following changes,
 * lets state answers that arrive late be dropped. The name followed must be set before subscribing
 * and cleared only after unsubscribing, since both use it.
 */
#include "feeder_client.h"

#include "core/bus_names.h"
#include "slip/messages.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QVariantMap>

namespace kelp6 {

namespace {

const QString onlyName = QString::fromLatin1(feederBaseName);
const QString path = QString::fromLatin1(feederObjectPath);
const QString interface = QString::fromLatin1(feederInterface);

// The look at the bus before the start-up connect; the bus daemon answers in well under that.
constexpr int startLookTimeoutMs = 2'000;

EndCause causeFromName(const QString& name) {
    for (EndCause c : {EndCause::user, EndCause::lost, EndCause::exit, EndCause::cannotOpen})
        if (name == QLatin1String(endCauseName(c))) return c;
    return EndCause::lost; // a cause this window does not know: the session is gone all the same
}

// Whether a call's error is its own time-out. QtDBus tells that as NoReply, which the bus daemon
// also sends for a feeder that left without answering; the time-out comes at the bound (its timer
// may fire a little early).
bool timedOut(const QDBusError& error, const QElapsedTimer& since,
              std::chrono::milliseconds bound) {
    // With a bound of 2000 ms, a NoReply from 1800 ms on counts as the time-out; an earlier one
    // means the feeder went away.
    return error.type() == QDBusError::NoReply && since.elapsed() >= bound.count() * 9 / 10;
}

// Three significant digits: 2500 ms gives "2.5 s" and 25000 ms gives "25 s", while 1000 s and more
// would turn to exponent form.
QString secondsText(std::chrono::milliseconds t) {
    return QString::number(static_cast<double>(t.count()) / 1000, 'g', 3) + QStringLiteral(" s");
}

// The label is copied by its size, so it need not end in a null character. A letter that is not in
// the table gives an empty text.
QString commandLabel(std::uint8_t letter) {
    for (const Command& c : commands)
        if (c.letter == letter)
            return QString::fromUtf8(c.label.data(), static_cast<qsizetype>(c.label.size()));
    return {};
}

} // namespace

// The feeders' names: the only KELP-6's, and those of the template's instances.
bool isFeederName(const QString& name) {
    // The bus watch matches every name under the base name, so this test also keeps out those
    // whose next part does not begin with S.
    return name == onlyName || name.startsWith(onlyName + QStringLiteral(".S"));
}

FeederClient::FeederClient(LinkEvents& events, Scheduler& blinker, FeederCallBounds bounds,
                           QObject* parent)
    : QObject(parent), events_(events), blinker_(blinker), bus_(QDBusConnection::systemBus()),
      bounds_(bounds) {
    // Without a bus the set of names stays empty, so target is empty, follow returns early and
    // command has nothing to send to.
    if (!bus_.isConnected()) return; // no system bus: the window owns its device
    // Every feeder's name: "org.kelp6.Feeder*" is that name and those under it.
    watcher_ = new QDBusServiceWatcher(onlyName + QLatin1Char('*'), bus_,
                                       QDBusServiceWatcher::WatchForOwnerChange, this);
    QObject::connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
                     [this](const QString& name, const QString&, const QString& owner) {
                         // An empty new owner means that the name has left the bus. A feeder that
                         // is replaced by another under the same name stays present.
                         setPresent(name, !owner.isEmpty());
                     });
    // The feeders there are now. Asked once the watcher is in place, so a change the answer
    // does not show yet comes after it.
    const QDBusMessage reply =
        bus_.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                 QStringLiteral("/org/freedesktop/DBus"),
                                                 QStringLiteral("org.freedesktop.DBus"),
                                                 QStringLiteral("ListNames")),
                  QDBus::Block, startLookTimeoutMs);
    // An error or a time-out here just leaves the set empty; the watcher still adds feeders that
    // appear later. The names go in directly, without targetChanged, as nobody can be connected to
    // this object yet.
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
        for (const QString& name : reply.arguments().constFirst().toStringList())
            if (isFeederName(name)) present_.insert(name);
}

FeederClient::~FeederClient() {
    // Has to come first, because stopFollowing clears the state and would emit stateChanged.
    blockSignals(true); // the window is going: nothing to show
    stopFollowing();
}

void FeederClient::setSerial(const std::string& serial) {
    const QString own = serial.empty() ? QString() : QString::fromStdString(feederBusName(serial));
    if (own == own_) return;
    // The target is compared before and after, since a new serial number often leaves it as it
    // was, for example when only the feeder under the base name is present.
    const QString before = target();
    own_ = own;
    if (target() != before) emit targetChanged();
}

void FeederClient::setPresent(const QString& name, bool present) {
    if (!isFeederName(name)) return;
    const QString before = target();
    if (present)
        present_.insert(name);
    else
        present_.remove(name);
    // A followed feeder that leaves the bus stays followed here; whoever handles targetChanged
    // decides what comes next.
    if (target() != before) emit targetChanged();
}

QString FeederClient::target() const {
    if (!own_.isEmpty() && present_.contains(own_)) return own_;
    if (present_.contains(onlyName)) return onlyName;
    // No device of its own: the only feeder running, a template instance's.
    if (own_.isEmpty() && present_.size() == 1) return *present_.cbegin();
    return {};
}

void FeederClient::follow() {
    const QString name = target();
    if (name.isEmpty()) return;
    // Unsubscribes from the old name before it is overwritten. Following the same target again
    // also passes through here, which subscribes afresh and asks for the state anew.
    stopFollowing();
    followed_ = name;
    ++generation_;
    subscribe(true);
    // Asked after the signals are subscribed to: a change the state does not show yet follows it.
    QDBusMessage getAll = QDBusMessage::createMethodCall(
        followed_, path, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("GetAll"));
    getAll << interface;
    // An error reply leaves the state empty and reports no connection; only a time-out is shown,
    // by askState.
    askState(getAll, [this](const QDBusMessage& reply) {
        const QDBusPendingReply<QVariantMap> props = reply;
        if (!props.isValid()) return;
        const QVariantMap p = props.value();
        setState(p.value(QStringLiteral("State")).toString());
        if (p.value(QStringLiteral("Connected")).toBool())
            events_.connected(p.value(QStringLiteral("Port")).toString().toStdString(),
                              p.value(QStringLiteral("Serial")).toString().toStdString(), false);
    });
}

void FeederClient::askState(const QDBusMessage& call,
                            std::function<void(const QDBusMessage&)> done) {
    const unsigned generation = generation_;
    QElapsedTimer since;
    since.start();
    auto* watcher = new QDBusPendingCallWatcher(
        bus_.asyncCall(call, static_cast<int>(bounds_.state.count())), this);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                     [this, generation, since, done](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         // Checked before the time-out, so the silence of a feeder no longer
                         // followed is not shown either.
                         if (generation != generation_) return; // asked for another following
                         if (w->isError() && timedOut(w->error(), since, bounds_.state))
                             emit callFailed(
                                 QStringLiteral("The feeder service did not answer within %1")
                                     .arg(secondsText(bounds_.state)));
                         // Also called for error replies, so each callback has to check that the
                         // reply is valid before it uses the value.
                         done(w->reply());
                     });
}

void FeederClient::stopFollowing() {
    if (followed_.isEmpty()) return;
    subscribe(false);
    followed_.clear();
    ++generation_;
    // Comes last, so a slot on stateChanged already sees followed() empty.
    setState({});
}

void FeederClient::setState(const QString& state) {
    if (state == state_) return;
    state_ = state;
    emit stateChanged(state_);
}

void FeederClient::onPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                       const QStringList& invalidated) {
    // The signal is shared by all interfaces of the object, so changes to the others are passed
    // over.
    if (interface != QLatin1String(feederInterface)) return;
    const QString key = QStringLiteral("State");
    if (changed.contains(key)) {
        setState(changed.value(key).toString());
        return;
    }
    if (!invalidated.contains(key)) return;
    // Told changed without its value: asked for, as the following asks for all.
    QDBusMessage get = QDBusMessage::createMethodCall(
        followed_, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << interface << key;
    askState(get, [this](const QDBusMessage& reply) {
        const QDBusPendingReply<QDBusVariant> value = reply;
        if (value.isValid()) setState(value.value().variant().toString());
    });
}

void FeederClient::subscribe(bool on) {
    struct Signal {
        const char* name;
        const char* slot;
    };
    // QtDBus matches a signal by the argument types in these slot strings, so they must agree with
    // the slots declared in the class and with what the feeder sends.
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
        // Disconnecting needs the same service, path, interface, name and slot as connecting did,
        // which is why one function does both.
        if (on)
            bus_.connect(followed_, path, interface, name, this, s.slot);
        else
            bus_.disconnect(followed_, path, interface, name, this, s.slot);
    }
    const QString props = QStringLiteral("org.freedesktop.DBus.Properties");
    const QString changed = QStringLiteral("PropertiesChanged");
    const char* slot = SLOT(onPropertiesChanged(QString, QVariantMap, QStringList));
    if (on)
        bus_.connect(followed_, path, props, changed, this, slot);
    else
        bus_.disconnect(followed_, path, props, changed, this, slot);
}

void FeederClient::command(std::uint8_t letter) {
    // A letter without a feeder method gives null, and nothing is sent or reported.
    const char* method = feederMethod(letter);
    if (followed_.isEmpty() || !method) return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(followed_, path, interface, QString::fromLatin1(method));
    call.setInteractiveAuthorizationAllowed(true); // polkit may ask for a password
    const std::chrono::milliseconds bound =
        feederCommandChangesTheGuard(letter) ? bounds_.control : bounds_.read;
    QElapsedTimer since;
    since.start();
    auto* watcher =
        new QDBusPendingCallWatcher(bus_.asyncCall(call, static_cast<int>(bound.count())), this);
    // Unlike askState this does not check the generation: the user gave the command, so its
    // failure is shown even if another feeder is followed by now.
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, this,
        [this, letter, bound, since](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            if (!w->isError()) return; // the answer is shown from the feeder's Report signal
            const QDBusError error = w->error();
            const QString name = error.name();
            // These three errors mean the call was turned down, and the text says "refused"; any
            // other error says "failed".
            const bool refused = name == QLatin1String(busErrorAccessDenied) ||
                                 name == QLatin1String(feederErrorRefused) ||
                                 name == QLatin1String(busErrorLimitsExceeded);
            // The time-out is tested first, so its own wording replaces the library's message. The
            // bare error name is the last resort when there is no message.
            const QString why =
                timedOut(error, since, bound)
                    ? QStringLiteral("it did not answer within %1").arg(secondsText(bound))
                : error.message().isEmpty() ? name
                                            : error.message();
            emit callFailed(QStringLiteral("%1 %2 by the feeder service: %3")
                                .arg(commandLabel(letter),
                                     refused ? QStringLiteral("refused") : QStringLiteral("failed"),
                                     why));
        });
}

void FeederClient::onReport(const QByteArray& payload, qlonglong time) {
    // A copy, so the clock set for this one report does not stay in the shared options.
    ReaderOptions opt = reports_;
    // The report is handled with the time the feeder sent along, not the moment the signal reached
    // the window.
    opt.clock = [time] { return static_cast<std::time_t>(time); };
    handleReport(ByteView(reinterpret_cast<const std::uint8_t*>(payload.constData()),
                          static_cast<std::size_t>(payload.size())),
                 events_, blinker_, opt);
}

void FeederClient::onConnected(const QString& port, const QString& serial, bool back) {
    events_.connected(port.toStdString(), serial.toStdString(), back);
}

void FeederClient::onDisconnected(const QString& cause, int err) {
    // The cause travels as a name and is mapped back to the enum, while the error number passes
    // through unchanged.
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
