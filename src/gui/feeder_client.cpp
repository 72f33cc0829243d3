/*
 * Follows one feeder service on the system bus and replays what it signals into LinkEvents. The
 * set of feeder names on the bus and the device's serial number together decide the target, and
 * targetChanged tells when that choice moves; following starts only with follow(). A following
 * first subscribes to the feeder's signals, then asks for its present state, and from then on the
 * slots at the end pass each signal on. A generation number, raised whenever a following starts or
 * stops, makes late state answers of an earlier one fall away.
 */
#include "feeder_client.h"

#include "activity_indicator.h"
#include "bus/feeder1.h"
#include "slip/messages.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QVariantMap>

namespace kelp6 {

using namespace bus;

namespace {

const QString onlyName = QString::fromLatin1(feederBaseName);
const QString path = QString::fromLatin1(feederObjectPath);
const QString interface = QString::fromLatin1(feederInterface);

// The look at the bus before the start-up connect; the bus daemon answers in well under that.
constexpr int startLookTimeoutMs = 2'000;

// The inverse of endCauseName, found by comparing with the name of each cause, so the spelling
// lives in one place.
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
    // With a bound of 2000 ms, a NoReply after 1800 ms or more counts as the time-out; one after
    // 300 ms means the feeder left.
    return error.type() == QDBusError::NoReply && since.elapsed() >= bound.count() * 9 / 10;
}

// Three significant digits without trailing zeros: 1500 ms gives "1.5 s", 20000 ms gives "20 s".
QString secondsText(std::chrono::milliseconds t) {
    return QString::number(static_cast<double>(t.count()) / 1000, 'g', 3) + QStringLiteral(" s");
}

// Empty for a letter that names no command.
QString commandLabel(std::uint8_t letter) {
    const Command* c = commandFor(letter);
    return c ? QString::fromUtf8(c->label.data(), static_cast<qsizetype>(c->label.size()))
             : QString();
}

} // namespace

FeederClient::FeederClient(LinkEvents& events, Scheduler& blinker, FeederCallBounds bounds,
                           QObject* parent)
    : QObject(parent), events_(events), blinker_(blinker), bus_(QDBusConnection::systemBus()),
      bounds_(bounds) {
    if (!bus_.isConnected()) return; // no system bus: the window owns its device
    // Every feeder's name: "org.kelp6.Feeder*" is that name and those under it.
    watcher_ = new QDBusServiceWatcher(onlyName + QLatin1Char('*'), bus_,
                                       QDBusServiceWatcher::WatchForOwnerChange, this);
    QObject::connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
                     [this](const QString& name, const QString&, const QString& owner) {
                         // An empty new owner means the name left the bus. When a name passes
                         // straight from one owner to another it stays present, so the target does
                         // not move.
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
    // Inserted directly, not through setPresent: nothing can be connected to targetChanged during
    // construction. If the call fails, the set starts empty and is filled by the watcher alone.
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
        for (const QString& name : reply.arguments().constFirst().toStringList())
            if (isFeederName(name.toStdString())) present_.insert(name);
}

FeederClient::~FeederClient() {
    blockSignals(true); // the window is going: nothing to show
    stopFollowing();
}

void FeederClient::setSerial(const std::string& serial) {
    if (serial == serial_) return;
    // The target is computed, not stored, so it is taken before and after the change to see
    // whether the change matters. setPresent does the same.
    const QString before = target();
    serial_ = serial;
    if (target() != before) emit targetChanged();
}

void FeederClient::setPresent(const QString& name, bool present) {
    // The same filter as for the start-up list, so both sources agree on what counts as a feeder.
    if (!isFeederName(name.toStdString())) return;
    const QString before = target();
    if (present)
        present_.insert(name);
    else
        present_.remove(name);
    if (target() != before) emit targetChanged();
}

QString FeederClient::target() const {
    std::vector<std::string> running;
    for (const QString& name : present_)
        running.push_back(name.toStdString());
    // The feeder of the only KELP-6 is taken to feed the window's device.
    return QString::fromStdString(feederServing(running, serial_, [] { return true; }));
}

void FeederClient::follow() {
    const QString name = target();
    // Without a target this returns before stopFollowing, so a following already under way goes
    // on.
    if (name.isEmpty()) return;
    stopFollowing();
    followed_ = name;
    // Raised here as well because stopFollowing returns early, without raising it, when nothing
    // was followed.
    ++generation_;
    subscribe(true);
    // Asked after the signals are subscribed to: a change the state does not show yet follows it.
    QDBusMessage getAll = QDBusMessage::createMethodCall(
        followed_, path, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("GetAll"));
    getAll << interface;
    askState(getAll, [this](const QDBusMessage& reply) {
        const QDBusPendingReply<QVariantMap> props = reply;
        // askState also hands over error replies; one of those leaves the state as it is.
        if (!props.isValid()) return;
        const QVariantMap p = props.value();
        const auto value = [&p](Property name) {
            return p.value(QString::fromLatin1(bus::name(name)));
        };
        setState(value(Property::state).toString());
        // A session that was already running sent its Connected signal before the subscription, so
        // it is told from the properties instead, as one that did not come back after a loss.
        if (value(Property::connected).toBool())
            events_.connected(value(Property::port).toString().toStdString(),
                              value(Property::serial).toString().toStdString(), false);
    });
}

// Calls `done` with the reply, error or not, so each callback must check it. A time-out is also
// told through callFailed. The pending call's watcher is a child of this object, so no answer
// arrives once the client is destroyed.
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
                         // An answer asked for in generation 3 is dropped once stopFollowing has
                         // made it 4, even if the same feeder is followed again, which would make
                         // it 5.
                         if (generation != generation_) return; // asked for another following
                         if (w->isError() && timedOut(w->error(), since, bounds_.state))
                             emit callFailed(
                                 QStringLiteral("The feeder service did not answer within %1")
                                     .arg(secondsText(bounds_.state)));
                         done(w->reply());
                     });
}

void FeederClient::stopFollowing() {
    if (followed_.isEmpty()) return;
    // Must come before followed_ is cleared: the subscriptions are removed by the name they were
    // made with.
    subscribe(false);
    followed_.clear();
    ++generation_;
    setState({});
}

void FeederClient::setState(const QString& state) {
    // The answer to GetAll and a PropertiesChanged signal may bring the same state; stateChanged
    // is emitted once for it.
    if (state == state_) return;
    state_ = state;
    emit stateChanged(state_);
}

void FeederClient::onPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                       const QStringList& invalidated) {
    // The signal serves every interface of the object. The parameter hides the constant of the
    // same name, but past this check both hold the same text, so the Get below can pass it on.
    if (interface != QLatin1String(feederInterface)) return;
    const QString key = QString::fromLatin1(name(Property::state));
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
        // Get wraps its result in a variant, so it is unwrapped twice, while GetAll's map holds
        // the values directly.
        const QDBusPendingReply<QDBusVariant> value = reply;
        if (value.isValid()) setState(value.value().variant().toString());
    });
}

// Adds or removes every subscription for followed_, which must be set. QtDBus finds a connection
// to remove by the same arguments that made it, so both directions run over one table.
void FeederClient::subscribe(bool on) {
    struct Slot {
        Signal signal;
        // Slots are given as text and matched at run time: the compiler does not notice when a
        // slot's name or parameters change and its entry here does not.
        const char* slot;
    };
    static const Slot slots_[] = {
        {Signal::report, SLOT(onReport(QByteArray, qlonglong))},
        {Signal::keepAliveAnswered, SLOT(onKeepAliveAnswered(qulonglong))},
        {Signal::connected, SLOT(onConnected(QString, QString, bool))},
        {Signal::disconnected, SLOT(onDisconnected(QString, int))},
        {Signal::waiting, SLOT(onWaiting())},
        {Signal::commandRefused, SLOT(onCommandRefused(QString))},
        {Signal::keepAlivesWithheld, SLOT(onKeepAlivesWithheld(bool))},
    };
    for (const Slot& s : slots_) {
        // The qualifier is needed because the variable being declared already hides the function
        // called name.
        const QString name = QString::fromLatin1(bus::name(s.signal));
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
    const Command* c = commandFor(letter);
    // An unknown letter, or no feeder followed, sends nothing and reports nothing.
    if (followed_.isEmpty() || !c) return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(followed_, path, interface, QString::fromLatin1(c->method));
    call.setInteractiveAuthorizationAllowed(true); // polkit may ask for a password
    const std::chrono::milliseconds bound = c->changesTheGuard ? bounds_.control : bounds_.read;
    QElapsedTimer since;
    since.start();
    auto* watcher =
        new QDBusPendingCallWatcher(bus_.asyncCall(call, static_cast<int>(bound.count())), this);
    // Not tied to the generation, unlike askState: a command's failure is told even if the
    // following has ended or moved meanwhile.
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, this,
        [this, letter, bound, since](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            if (!w->isError()) return; // the answer is shown from the feeder's Report signal
            const QDBusError error = w->error();
            const QString name = error.name();
            // This only picks the word in the message. A time-out is a NoReply error, so it reads
            // "failed" and, with a bound of 1500 ms, ends in "it did not answer within 1.5 s".
            const bool refused = name == QLatin1String(busErrorAccessDenied) ||
                                 name == QLatin1String(feederErrorRefused) ||
                                 name == QLatin1String(busErrorLimitsExceeded);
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

// Shown as the window shows its own session's reports; the keep-alive answer's blink comes with
// KeepAliveAnswered.
void FeederClient::onReport(const QByteArray& payload, qlonglong time) {
    // A payload starts with its letter, so an empty one names no report.
    if (payload.isEmpty()) return;
    events_.report(ByteView(reinterpret_cast<const std::uint8_t*>(payload.constData()),
                            static_cast<std::size_t>(payload.size())),
                   static_cast<std::time_t>(time));
}

void FeederClient::onKeepAliveAnswered(qulonglong) {
    events_.activity(true);
    // Captures the events and not this client, so a blink that ends after the client is gone does
    // not touch it; the events must outlive the delay.
    blinker_.after(keepAliveBlink, [&events = events_] { events.activity(false); });
}

void FeederClient::onConnected(const QString& port, const QString& serial, bool back) {
    events_.connected(port.toStdString(), serial.toStdString(), back);
}

void FeederClient::onDisconnected(const QString& cause, int err) {
    // A cause name unknown here arrives as lost, by causeFromName's fallback.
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
