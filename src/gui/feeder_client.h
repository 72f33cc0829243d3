#pragma once
// The window's side of the feeder service on the system bus (docs/dbus.md): which feeder there
// is to follow, what the followed one tells (turned into the link's events, so the window shows
// it as it shows its own session), and the command menu's commands as calls to it. Everything
// runs on the UI thread; nothing here waits for the feeder, except the look at the bus the
// window makes once, at its start, for the feeders there are.
#include "bus/feeder1.h"
#include "core/link_events.h"

#include <QDBusConnection>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class QDBusServiceWatcher;
class QDBusPendingCallWatcher;

namespace kelp6 {

// How long the window's calls to the feeder wait for an answer before the status line says the
// feeder did not answer (the calls never hold up the window: they are answered on its loop).
struct FeederCallBounds {
    // Reading its state: the bus daemon and the feeder answer in far less.
    std::chrono::milliseconds state = bus::busClientBound;
    // Temperature and Log: that, and the device's answer time. polkit lets every user read
    // (org.kelp6.feeder.read), so no password dialog holds these up.
    std::chrono::milliseconds read = bus::busClientBound + bus::feederAnswerBound;
    // Reset test, power test, stop timer, reinit. The window lets polkit ask for a password (an
    // agent of the desktop shows its dialog), so these wait as long as the feeder waits for
    // polkit and the device, and a little more: the feeder's own error comes first, and a
    // password typed after the window gave up never carries out a command it showed as failed.
    std::chrono::milliseconds control = bus::feederAskingCallBound;
};

class FeederClient final : public QObject {
    Q_OBJECT
  public:
    // Watches the bus for the feeders the window may follow. `events` and `blinker` get what the
    // followed feeder tells; they must outlive the client.
    FeederClient(LinkEvents& events, Scheduler& blinker, FeederCallBounds bounds = {},
                 QObject* parent = nullptr);
    ~FeederClient() override;

    // The serial number of the window's device: the feeder of that device (its own name) is
    // preferred to the feeder of the only KELP-6. Tells targetChanged when that changes the
    // target.
    void setSerial(const std::string& serial);
    // The feeder to follow: the device's own, else the one of the only KELP-6, else, for a
    // window with no device of its own, the only feeder running; empty while none of them is
    // on the bus (or there is no bus).
    QString target() const;
    // Follows the target: from now on its signals, and at once its state (connected with its
    // port and serial number when it has a session). Stops following any other.
    void follow();
    // Follows nothing; the feeder is not told, and feeds as before.
    void stopFollowing();
    // The name of the feeder followed; empty when none.
    const QString& followed() const { return followed_; }
    // The followed feeder's guard, its State property: "armed", "disarmed", "withholding" or
    // "waiting"; empty when none is followed or it has not told yet.
    const QString& state() const { return state_; }
    // Sends the command with `letter` to the followed feeder and returns at once. An error reply,
    // or none in time, is told as callFailed; the answer itself comes as the feeder's Report
    // signal.
    void command(std::uint8_t letter);

  signals:
    void targetChanged();
    // A command call came back with an error, or a call came back with none in time: what to
    // show of it.
    void callFailed(const QString& text);
    // state() changed.
    void stateChanged(const QString& state);

  private slots:
    void onReport(const QByteArray& payload, qlonglong time);
    void onKeepAliveAnswered(qulonglong atUs);
    void onConnected(const QString& port, const QString& serial, bool back);
    void onDisconnected(const QString& cause, int err);
    void onWaiting();
    void onCommandRefused(const QString& text);
    void onKeepAlivesWithheld(bool withheld);
    void onPropertiesChanged(const QString& interface, const QVariantMap& changed,
                             const QStringList& invalidated);

  private:
    void setPresent(const QString& name, bool present);
    void subscribe(bool on);
    void setState(const QString& state);
    // Asks the followed feeder for its state (`call`, GetAll or Get) and hands `done` the answer
    // of the same following; one that does not come in time is told as callFailed.
    void askState(const QDBusMessage& call, std::function<void(const QDBusMessage&)> done);

    LinkEvents& events_;
    Scheduler& blinker_;
    QDBusConnection bus_;
    QDBusServiceWatcher* watcher_ = nullptr;
    std::string serial_;    // of the window's device; empty: none, or none known
    QSet<QString> present_; // the feeders' names on the bus
    QString followed_;
    QString state_;
    unsigned generation_ = 0; // of the following: a state asked for earlier is dropped
    FeederCallBounds bounds_;
};

} // namespace kelp6
