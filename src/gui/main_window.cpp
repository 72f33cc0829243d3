#include "main_window.h"

#include "after_first_paint.h"
#include "icons.h"
#include "slip/messages.h"
#include "utils/log.h"
#include "window_events.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <cstring>

namespace kelp6 {

MainWindow::MainWindow(QSettings& prefs, MonitorDeps deps) : prefs_(prefs), deps_(std::move(deps)) {
    events_ = std::make_unique<WindowEvents>(this, WindowEvents::Delivery::queued);
    feederEvents_ = std::make_unique<WindowEvents>(this, WindowEvents::Delivery::direct);
    blinker_ = std::make_unique<TimerScheduler>(this);
    deps_.session.enumerate = deps_.enumerate;
    deps_.session.reader.blink = keepAliveBlink;
    link_ = std::make_unique<Link>(*events_, *blinker_, deps_.session, deps_.connector);
    reconnector_ = std::make_unique<Reconnector>(
        *link_, deps_.enumerate, deps_.hotplug ? deps_.hotplug() : nullptr, deps_.reconnectPoll);
    notifier_ = deps_.notifier ? deps_.notifier() : nullptr;

    theme_ = themeFromPreference(prefs_.value("Theme").toString());
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        applyTheme(*app, theme_);
    buildMenus();
    setWindowTitle(QString::fromLatin1(titleIdle));
    // The device of the last session: its serial number finds it under any name.
    link_->setDevice({prefs_.value("PortSerial").toString().toStdString(),
                      prefs_.value("Port").toString().toStdString()});
    buildControls();
    layOut();
    buildGuard();

    // The port list follows the devices as they come and go; a lost device is looked for on
    // the same events.
    if (reconnector_->fd() >= 0) {
        auto* events = new QSocketNotifier(reconnector_->fd(), QSocketNotifier::Read, this);
        QObject::connect(events, &QSocketNotifier::activated, this, &MainWindow::onHotplug);
    }
    reconnectTimer = new QTimer(this);
    reconnectTimer->setInterval(reconnector_->pollPeriod());
    QObject::connect(reconnectTimer, &QTimer::timeout, this, &MainWindow::lookForDevice);

    // A feeder of the device on the bus owns it: the window follows it instead of connecting.
    feeder_ = std::make_unique<FeederClient>(*feederEvents_, *blinker_, deps_.feederCalls);
    feeder_->setSerial(link_->deviceSerial());
    QObject::connect(feeder_.get(), &FeederClient::targetChanged, this,
                     &MainWindow::considerFeeder);
    QObject::connect(feeder_.get(), &FeederClient::callFailed, notice, &StatusNotice::post);
    QObject::connect(feeder_.get(), &FeederClient::stateChanged, this,
                     &MainWindow::showFeederState);
    considerFeeder();
    if (!clientMode_) connectAtStart();
}

void MainWindow::buildControls() {
    btnAct = new ActivityIndicator;
    btnAct->setEnabled(false);
    btnAct->setToolTip(QStringLiteral("Activity: flashes on each keep-alive answer"));
    btnAct->setAccessibleName(QStringLiteral("Activity"));
    // Shows, it is not operated: no Tab stop; its checked state is its flash.
    btnAct->setCheckable(true);
    btnAct->setFocusPolicy(Qt::NoFocus);

    combo = new QComboBox;
    combo->setPlaceholderText(QString::fromLatin1(selectOnePlaceholder));
    for (const std::string& name : scan(deps_.enumerate))
        combo->addItem(QString::fromStdString(name));
    combo->setCurrentIndex(-1);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    combo->setToolTip(QStringLiteral("Port"));
    combo->setAccessibleName(QStringLiteral("Port"));
    QObject::connect(combo, &QComboBox::activated, this, &MainWindow::choosePort);

    btnScan = new QPushButton;
    btnScan->setToolTip(QStringLiteral("Rescan ports"));
    btnScan->setAccessibleName(QStringLiteral("Rescan ports"));
    QObject::connect(btnScan, &QPushButton::clicked, this,
                     [this] { showPorts(scan(deps_.enumerate)); });

    buildCommandMenu();

    gridText = new QLabel;
    gridText->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    gridText->setTextFormat(Qt::PlainText);
    // Selecting and copying need a text control, whose set-up took about a sixth of the
    // start-up: it comes after the first frame.
    afterFirstPaint(gridText, [this] {
        gridText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        gridText->setFocusPolicy(Qt::StrongFocus); // which the flags change
    });
    gridText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    gridText->setText(QString(10, QLatin1Char('\n')));
    // No accessible name: a label's name is its text, which is what a screen reader must read
    // (and announce when it changes). In the Tab chain, so it can be selected and copied.
    gridText->setAccessibleDescription(QStringLiteral("Device reports"));
    gridText->setFocusPolicy(Qt::StrongFocus);

    btnConnect = new QPushButton;
    QObject::connect(btnConnect, &QPushButton::clicked, this, &MainWindow::toggleConnection);
    refreshIcons();
}

// The command menu: each command goes to the followed feeder, else through the window's session.
void MainWindow::buildCommandMenu() {
    commandMenu = new QMenu(this);
    for (const Command& c : commands) {
        const std::uint8_t letter = c.letter;
        commandMenu->addAction(QString::fromUtf8(c.label.data(), static_cast<int>(c.label.size())),
                               this, [this, letter] {
                                   if (!feeder_->followed().isEmpty())
                                       feeder_->command(letter);
                                   else
                                       link_->command(Bytes{letter});
                               });
    }
    menuBtn = newContextMenuButton(QStringLiteral("+"), commandMenu);
    menuBtn->setEnabled(false);
    menuBtn->setToolTip(QStringLiteral("Commands"));
    menuBtn->setAccessibleName(QStringLiteral("Commands"));
}

void MainWindow::layOut() {
    auto* row1 = new QHBoxLayout;
    row1->addWidget(btnAct);
    row1->addWidget(menuBtn);
    row1->addWidget(combo);
    row1->addWidget(btnScan);
    row1->addWidget(btnConnect);
    auto* row2 = new QHBoxLayout;
    row2->addWidget(gridText);
    auto* content = new QVBoxLayout;
    content->addLayout(row1);
    content->addLayout(row2);
    auto* central = new QWidget;
    central->setLayout(content);
    setCentralWidget(central);
    notice = new StatusNotice(statusBar());
    // Never sized by the program: the window follows its content's natural size and cannot be
    // shrunk below it.
    layout()->setSizeConstraint(QLayout::SetMinimumSize);
}

// The start-up connect to the saved device; on success the selector shows its port.
void MainWindow::connectAtStart() {
    if (link_->portName().empty()) return;
    if (link_->connectAttempt()) {
        combo->setPlaceholderText(QString::fromStdString(link_->portName()));
        return;
    }
    link_->awaitDevice(); // the dialog closes itself when the device connects
    if (link_->awaitingDevice()) reconnectTimer->start();
}

MainWindow::~MainWindow() {
    for (std::thread& t : disarmers_)
        t.join(); // their results are not shown any more
    reconnector_.reset();
    link_.reset(); // joins the link's threads while the window they post to still exists
}

void MainWindow::closeEvent(QCloseEvent* e) {
    QMainWindow::closeEvent(e);
    if (!e->isAccepted()) return;
    if (dialog_) dialog_->close();
    QCoreApplication::quit();
}

void MainWindow::refreshIcons() {
    const QColor fg = paletteFor(theme_).color(QPalette::WindowText);
    for (IconKind kind : allIcons)
        icons_[static_cast<int>(kind)] = themedIcon(kind, fg);
    // One icon for both states of the indicator: a blink only repaints the button, with no
    // new icon and so no new layout.
    QIcon activity;
    for (auto [kind, state] : {std::pair{IconKind::radioUnchecked, QIcon::Off},
                               std::pair{IconKind::radioChecked, QIcon::On}})
        for (const QSize& size : icon(kind).availableSizes())
            activity.addPixmap(icon(kind).pixmap(size), QIcon::Normal, state);
    btnAct->setIcon(activity);
    setActivity(activityChecked_);
    setConnectIcon(sessionIcon_);
    btnScan->setIcon(icon(IconKind::search));
    if (dialog_) dialog_->setIconPixmap(icon(IconKind::info).pixmap(32, 32));
}

void MainWindow::setActivity(bool checked) {
    activityChecked_ = checked;
    btnAct->setChecked(checked);
}

void MainWindow::setConnectIcon(bool session) {
    sessionIcon_ = session;
    refreshConnectControl();
}

// Its own session's toggle; as a feeder's client, following the feeder or not.
void MainWindow::refreshConnectControl() {
    const bool cross = clientMode_ ? !feeder_->followed().isEmpty() : sessionIcon_;
    btnConnect->setIcon(icon(cross ? IconKind::cross : IconKind::check));
    const QString what = !clientMode_
                             ? (cross ? QStringLiteral("Disconnect") : QStringLiteral("Connect"))
                         : cross ? QStringLiteral("Stop following the feeder service")
                                 : QStringLiteral("Follow the feeder service");
    btnConnect->setToolTip(what);
    btnConnect->setAccessibleName(what);
}

void MainWindow::showCannotConnect() {
    if (!dialog_) {
        // Not modal: a window blocked by a modal dialog would drop the window manager's close
        // request, and closing the main window must end the program. QMessageBox raises an
        // alert for assistive technology when shown.
        dialog_ = new QMessageBox(QMessageBox::Information, QStringLiteral("Information"),
                                  QStringLiteral("Cannot connect"), QMessageBox::Ok, this);
        dialog_->setWindowModality(Qt::NonModal);
        refreshIcons();
    }
    dialog_->show(); // not waited for
    dialog_->raise();
    dialog_->activateWindow();
}

void MainWindow::choosePort(int index) {
    if (index < 0) return;
    const QString name = combo->itemText(index);
    // The user's choice wins over a device the window waits for.
    link_->setPortName(name.toStdString());
    // And over the feeder followed so far: the chosen device's own is followed if it runs. A
    // port without a serial number names no feeder, and changes nothing.
    const Enumeration e = deps_.enumerate();
    for (const PortInfo& p : e.ports)
        if (p.name == name.toStdString() && !p.serial.empty()) feeder_->setSerial(p.serial);
    if (!link_->awaitingDevice()) reconnectTimer->stop();
    // A port name shown as the placeholder must not claim a port other than the chosen one.
    if (combo->placeholderText() != QLatin1String(selectOnePlaceholder) &&
        combo->placeholderText() != name)
        combo->setPlaceholderText(QString::fromLatin1(selectOnePlaceholder));
}

void MainWindow::toggleConnection() {
    if (clientMode_) {
        // Only the window's view changes: the feeder is not called, and feeds as before.
        followDeclined_ = !feeder_->followed().isEmpty();
        if (followDeclined_) {
            feeder_->stopFollowing();
            showNoSession();
        }
        considerFeeder();
        return;
    }
    if (disconnecting_) return; // the disconnect asked for goes on
    if (link_->connected() && stopTimerItem->isChecked()) {
        disconnectDisarmed();
        return;
    }
    link_->toggle();
    if (link_->connected()) reconnected(); // by hand, after a loss or while awaited
}

void MainWindow::showConnected(const std::string& port, const std::string& serial, bool back) {
    // The preferences name the device the window opens itself, and whose feeder it follows; a
    // followed feeder's device does not replace it.
    if (feeder_->followed().isEmpty()) {
        prefs_.setValue("Port", QString::fromStdString(port));
        if (serial.empty())
            prefs_.remove("PortSerial");
        else
            prefs_.setValue("PortSerial", QString::fromStdString(serial));
        feeder_->setSerial(serial);
    }
    setConnectIcon(true);
    btnAct->setEnabled(true);
    menuBtn->setEnabled(true);
    setWindowTitle(QString::fromLatin1(titleConnected));
    if (back) reconnected();
    refreshSleepGuard();
}

void MainWindow::showDisconnected(EndCause cause, int err) {
    const bool following = !feeder_->followed().isEmpty();
    if (cause == EndCause::cannotOpen) {
        // The dialog is for the window's own attempts; a feeder tries again by itself.
        if (following)
            notice->post(QStringLiteral("The feeder service cannot open its device: %1")
                             .arg(QString::fromLocal8Bit(std::strerror(err))));
        else
            showCannotConnect();
        setWindowTitle(QString::fromLatin1(titleNotConnected));
        return;
    }
    showNoSession();
    if (cause == EndCause::lost) linkLost();
    if (!following) considerFeeder(); // the window's own session ended: a feeder may take over
    refreshSleepGuard();
}

void MainWindow::showNoSession() {
    btnAct->setEnabled(false);
    menuBtn->setEnabled(false);
    setWindowTitle(QString::fromLatin1(titleNotConnected));
    setConnectIcon(false);
}

void MainWindow::considerFeeder() {
    const bool client = !feeder_->target().isEmpty() && !link_->connected();
    if (client) {
        endOwnWait();
        if (dialog_) dialog_->close();
    }
    clientMode_ = client;
    if (client && !followDeclined_ && feeder_->followed() != feeder_->target()) {
        feeder_->follow();
        showNoSession(); // until the feeder's state says otherwise
        setActivity(false);
    } else if (!client && !feeder_->followed().isEmpty()) {
        feeder_->stopFollowing(); // the followed feeder left the bus
        showNoSession();
    }
    // The port belongs to the feeder: none is picked while the window is its client.
    combo->setEnabled(!client);
    btnScan->setEnabled(!client);
    refreshConnectControl();
    refreshSleepGuard();
}

// The device's return is the feeder's business now: the window stops waiting for it.
void MainWindow::endOwnWait() {
    if (link_->awaitingDevice()) {
        link_->setAutoReconnect(false);
        link_->setAutoReconnect(reconnectItem->isChecked());
    }
    reconnectTimer->stop();
}

void MainWindow::linkLost() {
    if (notifier_) notifier_->show(QString::fromLatin1(lostNotice), true);
    lossNotified_ = true;
    if (link_->awaitingDevice()) reconnectTimer->start();
}

void MainWindow::reconnected() {
    reconnectTimer->stop();
    if (dialog_) dialog_->close();
    if (lossNotified_ && notifier_) notifier_->show(QString::fromLatin1(backNotice), false);
    lossNotified_ = false;
}

void MainWindow::lookForDevice() {
    if (!reconnector_->waiting() || reconnector_->look()) reconnectTimer->stop();
}

void MainWindow::onHotplug() {
    // A failed enumeration here is logged and the list kept: it never ends a feeding monitor.
    if (const auto ports = reconnector_->onHotplug()) showPorts(listPorts(*ports));
}

void MainWindow::showPorts(const std::vector<std::string>& names) {
    const QString current = QString::fromStdString(link_->portName());
    const QSignalBlocker quiet(combo);
    combo->clear();
    for (const std::string& n : names)
        combo->addItem(QString::fromStdString(n));
    // Show the chosen port if it is still there; otherwise show the placeholder.
    const bool wasChosen = combo->placeholderText() != current;
    combo->setCurrentIndex(wasChosen ? combo->findText(current) : -1);
}

} // namespace kelp6
