// What the window does for the machine's guard: while it feeds its device itself, it holds a
// delay lock on sleep and stops the device's timer before the machine sleeps, and re-arms it at
// the wake; with the preference on, it stops the timer before a user disconnect and the exit
// stop; following a feeder, it shows the feeder's guard and leaves sleep to the feeder.
#include "main_window.h"
#include "utils/log.h"

#include <QMetaObject>
#include <QStatusBar>

namespace kelp6 {

namespace {

void logStop(Link::Disarm d) {
    if (d == Link::Disarm::confirmed)
        logPrintln("Stopped the KELP-6's timer");
    else if (d == Link::Disarm::noAnswer)
        logWarning("The KELP-6 did not confirm Stop timer within 2 s; it may reset this machine");
}

} // namespace

void MainWindow::buildGuard() {
    feederStateLine = new QLabel;
    feederStateLine->setTextFormat(Qt::PlainText);
    feederStateLine->setAccessibleDescription(QStringLiteral("Feeder service state"));
    statusBar()->addPermanentWidget(feederStateLine);

    SleepInhibitor::Hooks hooks;
    hooks.beforeSleep = [this](std::function<void()> done) {
        disarmThen([done = std::move(done)](Link::Disarm d) {
            if (d == Link::Disarm::confirmed)
                logPrintln("Going to sleep: stopped the KELP-6's timer");
            else if (d == Link::Disarm::noAnswer)
                logWarning("Going to sleep: the KELP-6 did not confirm Stop timer within 2 s; it "
                           "may reset this machine");
            else
                logPrintln("Going to sleep with no KELP-6 connected: nothing is fed until the "
                           "wake");
            done();
        });
    };
    hooks.afterSleep = [this] {
        link_->rearm();
        logPrintln("Awake: feeding the KELP-6 again");
    };
    hooks.unguarded = [this](const QString& why) {
        logWarning(why.toStdString());
        notice->post(why);
    };
    sleep_ = std::make_unique<SleepInhibitor>(std::move(hooks));
}

// The lock is the window's while it feeds its device itself; a followed feeder guards its own.
void MainWindow::refreshSleepGuard() {
    sleep_->setActive(feeder_->followed().isEmpty() && link_->connected());
}

void MainWindow::disarmThen(std::function<void(Link::Disarm)> then) {
    auto it = disarmers_.emplace(disarmers_.end());
    *it = std::thread([this, it, then = std::move(then)] {
        const Link::Disarm d = link_->disarm(disarmBound);
        QMetaObject::invokeMethod(
            this,
            [this, it, then, d] {
                it->join();
                disarmers_.erase(it);
                then(d);
            },
            Qt::QueuedConnection);
    });
}

// The user's disconnect with the preference on: the timer is stopped first, off the UI thread.
void MainWindow::disconnectDisarmed() {
    disconnecting_ = true;
    disarmThen([this](Link::Disarm d) {
        disconnecting_ = false;
        logStop(d);
        if (link_->connected()) link_->toggle(); // unless the link was lost meanwhile
        // The next session feeds again, unless the machine is going to sleep.
        if (!sleep_->asleep()) link_->rearm();
    });
}

void MainWindow::exitStop() {
    if (stopTimerItem->isChecked() && feeder_->followed().isEmpty() && link_->connected())
        logStop(link_->disarm(disarmBound)); // the window is gone: waiting blocks no one
    link_->exitStop();
}

void MainWindow::showFeederState(const QString& state) {
    const bool withholding = state == QLatin1String("withholding");
    const char* text = withholding                          ? feederWithholdingText
                       : state == QLatin1String("disarmed") ? feederDisarmedText
                       : state == QLatin1String("waiting")  ? feederWaitingText
                                                            : "";
    feederStateLine->setText(QString::fromLatin1(text));
    if (withholding && feederState_ != state && notifier_)
        notifier_->show(QString::fromLatin1(feederWithholdingText), true);
    feederState_ = state;
}

} // namespace kelp6
