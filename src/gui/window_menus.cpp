// The window's menu bar: Theme > Light, Dark; Options > Reconnect automatically, Start at login.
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

    // Options > Reconnect automatically, Start at login.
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
}

void MainWindow::setTheme(Theme theme) {
    theme_ = theme;
    (theme == Theme::light ? lightItem : darkItem)->setChecked(true);
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        applyTheme(*app, theme);
    refreshIcons();
}

} // namespace kelp6
