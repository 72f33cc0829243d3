// The window's menu bar: Theme > Light, Dark; Options > Reconnect automatically, Start at login,
// Stop the device's timer on disconnect and exit.
#include "autostart.h"
#include "main_window.h"

#include <QActionGroup>
#include <QApplication>
#include <QFileInfo>
#include <QMenuBar>

namespace kelp6 {

void MainWindow::buildMenus() {
    // Theme > Light, Dark: one of the two is checked, the theme in force.
    QMenu* themeMenu = menuBar()->addMenu(QStringLiteral("Theme"));
    lightItem = themeMenu->addAction(QStringLiteral("Light"));
    darkItem = themeMenu->addAction(QStringLiteral("Dark"));
    auto* themes = new QActionGroup(this);
    themes->setExclusive(true);
    for (QAction* a : {lightItem, darkItem}) {
        a->setCheckable(true);
        themes->addAction(a);
    }
    (theme_ == Theme::light ? lightItem : darkItem)->setChecked(true);
    QObject::connect(lightItem, &QAction::triggered, this, [this] {
        setTheme(Theme::light);
        prefs_.setValue("Theme", QStringLiteral("Light"));
    });
    QObject::connect(darkItem, &QAction::triggered, this, [this] {
        setTheme(Theme::dark);
        prefs_.setValue("Theme", QStringLiteral("Dark"));
    });

    // Options > Reconnect automatically, Start at login, Stop the device's timer on disconnect and
    // exit.
    QMenu* optionsMenu = menuBar()->addMenu(QStringLiteral("Options"));
    reconnectItem = optionsMenu->addAction(QStringLiteral("Reconnect automatically"));
    reconnectItem->setCheckable(true);
    reconnectItem->setChecked(prefs_.value("Reconnect", true).toBool());
    link_->setAutoReconnect(reconnectItem->isChecked());
    QObject::connect(reconnectItem, &QAction::toggled, this, [this](bool on) {
        link_->setAutoReconnect(on);
        prefs_.setValue("Reconnect", on);
        if (!on) reconnectTimer->stop();
    });
    startAtLoginItem = optionsMenu->addAction(QStringLiteral("Start at login"));
    startAtLoginItem->setCheckable(true);
    startAtLoginItem->setChecked(QFileInfo::exists(autostartPath()));
    QObject::connect(startAtLoginItem, &QAction::toggled, this, [this](bool on) {
        if (!setStartAtLogin(on)) {
            const QSignalBlocker quiet(startAtLoginItem);
            startAtLoginItem->setChecked(!on);
        }
    });
    // Off by default: a disconnect or an exit leaves the device armed, so it resets this machine
    // unless something else feeds it.
    stopTimerItem = optionsMenu->addAction(QString::fromLatin1(stopTimerPreference));
    stopTimerItem->setCheckable(true);
    stopTimerItem->setChecked(prefs_.value("StopTimerOnDisconnect", false).toBool());
    stopTimerItem->setStatusTip(
        QStringLiteral("Sends Stop timer before the window closes its port, so that the KELP-6 "
                       "does not reset this machine; not while a feeder service feeds it"));
    stopTimerItem->setToolTip(stopTimerItem->statusTip());
    QObject::connect(stopTimerItem, &QAction::toggled, this,
                     [this](bool on) { prefs_.setValue("StopTimerOnDisconnect", on); });
}

void MainWindow::setTheme(Theme theme) {
    theme_ = theme;
    (theme == Theme::light ? lightItem : darkItem)->setChecked(true);
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        applyTheme(*app, theme);
    refreshIcons();
}

} // namespace kelp6
