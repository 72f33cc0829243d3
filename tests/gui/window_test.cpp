/*
 * Opens the monitor's window on a faked port list and simulated devices, and checks what the user
 * sees: titles, buttons, dialogs, notices and saved settings. A fixture clears the preferences
 * before a test and hands the window dependencies that read the fixture's own fields, so a test
 * changes the ports and then raises a hot-plug event or clicks to make the window look again.
 * Preferences have to be set before the window opens, since start-up acts on them. Results arrive
 * through the Qt event loop, so most checks poll for a state with a time limit, and checks that
 * nothing happens wait a fixed time first. A few tests need no window: menu placement, icon
 * drawing, the autostart entry's escaping, and a run of the real program in a child process.
 */
#include "gui/autostart.h"
#include "gui/icons.h"
#include "gui/main_window.h"
#include "recording_notifier.h"
#include "sim.h"
#include "support/capture.h"
#include "support/eventfd_hotplug.h"
#include "support/fakes.h"
#include "support/temp_dir.h"
#include "wait.h"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <qpa/qwindowsysteminterface.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kelp6;
using namespace std::chrono_literals;
using test::waitUntil;

namespace {

// Two entries carry the USB ids 0483:A26A and one is no USB port. The selector offers just the
// first two, /dev/ttyACM0 at index 0 and /dev/ttyACM1 at index 1, and tests pick by those indexes.
const std::vector<PortInfo> fakePorts = {{"/dev/ttyACM0", true, "0483", "A26A"},
                                         {"/dev/ttyS0", false, "0000", "0000"},
                                         {"/dev/ttyACM1", true, "0483", "A26A"}};

// Shared state of the window tests. The window's dependencies point back into this object, so a
// window must not outlive it; as a local of the test body it is destroyed first.
struct WindowFixture : testing::Test {
    WindowFixture() {
        // Settings objects for the same organisation and name share their contents, so clearing
        // through this one also empties the member used by the tests.
        QSettings prefs(QStringLiteral("org.kelp6.monitor"), QStringLiteral("preferences"));
        prefs.clear();
        prefs.sync();
        ports = fakePorts;
    }
    // Builds and shows a window with the current preferences. Set the preferences and the port
    // list before the call; later changes to the list count only at the window's next enumeration.
    std::unique_ptr<MainWindow> open() {
        MonitorDeps deps;
        // Reads the fields at the time of the call, so flipping enumerationFails or editing ports
        // takes effect without reopening the window.
        deps.enumerate = [this] { return Enumeration{!enumerationFails, "gone", ports}; };
        // Counts the attempt before opening, so a failed open counts too and zero means that no
        // open was even tried.
        deps.connector = [this](const std::string& name) {
            ++connectAttempts;
            return connect(name);
        };
        // Short periods let the simulator receive frames well within the waits of a few seconds
        // used below.
        deps.session.keepAlivePeriod = 200ms;
        deps.session.timeSyncPeriod = 400ms;
        deps.notifier = [this] { return std::make_unique<test::RecordingNotifier>(notices); };
        deps.hotplug = [this] { return std::make_unique<test::EventfdHotplug>(hotplugFd); };
        // One look for a lost device every 50 ms, so the fixed waits of 200 ms below span about
        // four polls.
        deps.reconnectPoll = 50ms;
        auto w = std::make_unique<MainWindow>(prefs, deps);
        w->show();
        QCoreApplication::processEvents();
        return w;
    }
    // The sync writes the value out before a window is opened on it.
    void setPref(const char* key, const QString& value) {
        prefs.setValue(QLatin1String(key), value);
        prefs.sync();
    }

    ~WindowFixture() override { ::close(hotplugFd); }
    void plugEvent() { test::EventfdHotplug::raise(hotplugFd); }

    // Taken over before the window exists, because the ports found are printed while it starts.
    test::FdCapture out{1}; // "Found port:" lines
    std::vector<QString> notices;
    // Non-blocking, so a read with no event pending returns at once instead of stalling the UI
    // thread.
    int hotplugFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    QSettings prefs{QStringLiteral("org.kelp6.monitor"), QStringLiteral("preferences")};
    std::vector<PortInfo> ports;
    int connectAttempts = 0;
    bool enumerationFails = false;
};

QString connectedTitle() {
    return QString::fromLatin1(titleConnected);
}
QString notConnectedTitle() {
    return QString::fromLatin1(titleNotConnected);
}

} // namespace

TEST_F(WindowFixture, FirstRunWaitsForTheUser) {
    auto w = open();
    EXPECT_EQ(w->windowTitle(), "Monitor KELP-6");
    EXPECT_FALSE(w->btnAct->isEnabled());
    EXPECT_FALSE(w->menuBtn->isEnabled());
    EXPECT_EQ(w->menuBtn->text(), "+");
    // Ten line breaks make eleven empty lines, the height the report area keeps when text arrives.
    EXPECT_EQ(w->gridText->text(), QString(10, '\n'));
    EXPECT_EQ(connectAttempts, 0);
    EXPECT_EQ(w->theme(), Theme::dark);
    EXPECT_EQ(w->combo->placeholderText(), "(Select one)");
    EXPECT_EQ(w->combo->currentIndex(), -1);
    ASSERT_EQ(w->combo->count(), 2);
    EXPECT_EQ(w->combo->itemText(0), "/dev/ttyACM0");
    EXPECT_EQ(w->combo->itemText(1), "/dev/ttyACM1");
    QStringList items;
    for (QAction* a : w->commandMenu->actions())
        items << a->text();
    EXPECT_EQ(items, QStringList({"Temperature", "Show log", "Reset test", "Power test",
                                  "Stop timer", "Reinit"}));
    // Printed for each enumerated port, also for /dev/ttyS0, which the selector leaves out.
    EXPECT_EQ(out.text(), "Found port: /dev/ttyACM0\nFound port: /dev/ttyS0\n"
                          "Found port: /dev/ttyACM1\n");
}

TEST_F(WindowFixture, ThemePreference) {
    // Matching is exact and case-sensitive: "light", an unknown name and an empty value all fall
    // back to dark.
    const std::pair<QString, Theme> table[] = {{"Light", Theme::light},
                                               {"Dark", Theme::dark},
                                               {"Blue", Theme::dark},
                                               {"light", Theme::dark},
                                               {"", Theme::dark}};
    for (const auto& [pref, want] : table) {
        setPref("Theme", pref);
        auto w = open();
        EXPECT_EQ(w->theme(), want) << pref.toStdString();
        // The palette belongs to the application, not the window, so each round must replace what
        // the round before left behind.
        EXPECT_EQ(QApplication::palette().color(QPalette::Window),
                  paletteFor(want).color(QPalette::Window))
            << pref.toStdString();
    }
}

// Each window is destroyed before the next opens, so the later ones can know the theme only from
// the preferences.
TEST_F(WindowFixture, ChosenThemeIsAppliedAtOnceAndKeptForTheNextStart) {
    {
        auto w = open();
        w->lightItem->trigger();
        EXPECT_EQ(w->theme(), Theme::light);
        EXPECT_EQ(QApplication::palette().color(QPalette::Window),
                  paletteFor(Theme::light).color(QPalette::Window));
        EXPECT_EQ(prefs.value("Theme").toString(), "Light");
    }
    {
        auto w = open();
        EXPECT_EQ(w->theme(), Theme::light);
        w->darkItem->trigger();
        EXPECT_EQ(prefs.value("Theme").toString(), "Dark");
    }
    auto w = open();
    EXPECT_EQ(w->theme(), Theme::dark);
}

TEST_F(WindowFixture, SavedPortThatCannotBeOpenedShowsTheDialogOverTheWindow) {
    setPref("Port", "/dev/kelp6-not-here");
    auto w = open();
    EXPECT_EQ(connectAttempts, 0) << "looked for; a port that is not there is not opened";
    // The dialog is shown without blocking the open call, hence the wait. The pointer is tested
    // first because it may still be null.
    ASSERT_TRUE(waitUntil(
        [&] { return w->cannotConnectDialog() && w->cannotConnectDialog()->isVisible(); }));
    // The same dialog object is shown again at the second failure, so this pointer serves for the
    // rest of the test.
    QMessageBox* d = w->cannotConnectDialog();
    EXPECT_EQ(d->parentWidget(), w.get());
    EXPECT_EQ(d->windowTitle(), "Information");
    EXPECT_EQ(d->text(), "Cannot connect");
    EXPECT_FALSE(d->iconPixmap().isNull()) << "the information icon, drawn for the theme";
    EXPECT_EQ(d->buttons().size(), 1);
    EXPECT_EQ(d->standardButtons(), QMessageBox::Ok);
    EXPECT_EQ(w->windowTitle(), notConnectedTitle());
    EXPECT_EQ(w->combo->placeholderText(), "(Select one)");
    EXPECT_EQ(w->link().portName(), "/dev/kelp6-not-here") << "kept, so the toggle retries it";
    d->accept();

    w->btnConnect->click(); // looks again, and says so again

    // Closing the window the way a window manager does ends the event loop, also with the
    // dialog still open.
    ASSERT_TRUE(waitUntil([&] { return d->isVisible(); }));
    // A zero timer fires only once the event loop runs, so the close arrives inside exec() below
    // and not before it.
    QTimer::singleShot(0, w.get(), [&] {
        QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(
            w->windowHandle());
    });
    QTimer guard; // ends a loop that the close did not end, failing the check below
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(3); });
    guard.start(3000);
    // Zero comes from the window's close, 3 from the guard timer after three seconds.
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(d->isVisible());
}

TEST_F(WindowFixture, SavedPortOfTheDeviceStartsTheSession) {
    sim::SimDevice dev;
    // The simulator's path is not in the faked port list; a saved port that exists is opened by
    // its name all the same.
    setPref("Port", QString::fromStdString(dev.path()));
    auto w = open();
    ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connectedTitle(); }));
    // The connected port is shown as the placeholder with no item selected, because it need not be
    // one of the options.
    EXPECT_EQ(w->combo->placeholderText(), QString::fromStdString(dev.path()));
    EXPECT_EQ(w->combo->currentIndex(), -1);
    EXPECT_TRUE(w->btnAct->isEnabled());
    EXPECT_TRUE(w->menuBtn->isEnabled());
    EXPECT_EQ(w->btnConnect->accessibleName(), "Disconnect");
    EXPECT_EQ(prefs.value("Port").toString(), QString::fromStdString(dev.path()));
}

TEST_F(WindowFixture, TemperatureCommandShowsTheAnswer) {
    sim::SimDevice dev;
    // The raw reading 0x0B94, 2964 in decimal, is the one shown as 23.4 C below.
    dev.setTemperatureRaw(0x0B94);
    setPref("Port", QString::fromStdString(dev.path()));
    auto w = open();
    ASSERT_TRUE(waitUntil([&] { return w->menuBtn->isEnabled(); }));
    w->commandMenu->actions().at(0)->trigger(); // "Temperature"
    ASSERT_TRUE(waitUntil([&] {
        return w->gridText->text().section('\n', 0, 0).endsWith(":  23.4 C");
    })) << w->gridText->text().toStdString();
    // An answer replaces an empty line rather than adding one: still ten line breaks, as at the
    // start.
    EXPECT_EQ(w->gridText->text().count('\n'), 10);
    const auto got = dev.received();
    ASSERT_FALSE(got.empty());
    // The last two bytes are the ASCII letters T and R. Taking the front frame also demands that
    // no keep-alive or time sync reached the device before the command.
    EXPECT_EQ(got.front().frame, test::hex("00 02 FF FF FF FF 54 52"));
}

TEST_F(WindowFixture, ActivityBlinksOnKeepAliveAnswers) {
    sim::SimDevice dev;
    setPref("Port", QString::fromStdString(dev.path()));
    auto w = open();
    ASSERT_TRUE(waitUntil([&] { return w->btnAct->isEnabled(); }));
    // What is drawn changes, and comes back: the flash.
    const QImage idle = w->btnAct->grab().toImage();
    // Sent by the device unasked, so the flash does not depend on when the next keep-alive goes
    // out.
    dev.sendReport(Bytes{'U'});
    // Compares the drawn pixels, since a checked state alone would not show that the user sees a
    // change.
    ASSERT_TRUE(waitUntil([&] { return w->btnAct->grab().toImage() != idle; }));
    EXPECT_TRUE(w->btnAct->isChecked());
    ASSERT_TRUE(waitUntil([&] { return w->btnAct->grab().toImage() == idle; }, 2s))
        << "the indicator goes back after the blink";
    // The drawn looks are kept between blinks, and drawn again for another theme.
    QAction* other = w->theme() == Theme::dark ? w->lightItem : w->darkItem;
    QAction* first = w->theme() == Theme::dark ? w->darkItem : w->lightItem;
    // Looks kept without regard to the theme would leave the picture as it was here, and a wrong
    // redraw would show on the way back.
    other->trigger();
    EXPECT_NE(w->btnAct->grab().toImage(), idle);
    first->trigger();
    EXPECT_EQ(w->btnAct->grab().toImage(), idle);
}

TEST_F(WindowFixture, CommandMenuOpensAtTheTapInsideTheWindow) {
    sim::SimDevice dev;
    setPref("Port", QString::fromStdString(dev.path()));
    auto w = open();
    ASSERT_TRUE(waitUntil([&] { return w->menuBtn->isEnabled(); }));
    QMenu* menu = w->commandMenu;
    // Both sizes are taken before the menu is shown and serve for the expected positions below.
    const QSize ms = menu->sizeHint();
    const QSize ws = w->size();

    // Right and bottom edges: moved left and up just enough.
    w->menuBtn->Tapped(QPoint(ws.width() - 5, ws.height() - 5));
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
    // The expected place comes from the same function the clamping test covers, so what is checked
    // here is that the tap's position reaches it and that the result is mapped to the screen.
    EXPECT_EQ(menu->pos(),
              w->mapToGlobal(menuPosition(QPoint(ws.width() - 5, ws.height() - 5), ms, ws)));
    // Hidden between the cases, or the next wait would be satisfied by the menu that is still
    // open.
    menu->hide();

    // A real tap on the button opens at the tap.
    const QPoint tap(4, 5);
    QTest::mouseClick(w->menuBtn, Qt::LeftButton, {}, tap);
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
    // The click is in the button's coordinates, while the placement works in the window's, so the
    // tap is mapped first.
    EXPECT_EQ(menu->pos(), w->mapToGlobal(menuPosition(w->menuBtn->mapTo(w.get(), tap), ms, ws)));
    menu->hide();

    // A secondary click does nothing; the keyboard opens it too.
    QTest::mouseClick(w->menuBtn, Qt::RightButton, {}, tap);
    // Gives a menu opened by a queued call the chance to appear before its absence is checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(menu->isVisible());
    w->menuBtn->setFocus();
    QTest::keyClick(w->menuBtn, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
    menu->hide();

    // While disabled a tap shows nothing.
    w->btnConnect->click(); // disconnect
    ASSERT_TRUE(waitUntil([&] { return !w->menuBtn->isEnabled(); }));
    QTest::mouseClick(w->menuBtn, Qt::LeftButton, {}, tap);
    // Qt delivers no mouse click to a disabled button, but a signal emitted by hand still arrives,
    // so whoever receives it has to refuse as well.
    w->menuBtn->Tapped(QPoint(1, 1));
    QCoreApplication::processEvents();
    EXPECT_FALSE(menu->isVisible());
}

TEST(MenuPosition, ClampsToTheWindow) {
    const QSize menu(100, 80), window(300, 200);
    EXPECT_EQ(menuPosition({10, 20}, menu, window), QPoint(10, 20));
    // The menu would end at 250 + 100 = 350, past the width of 300, so it moves left to 300 - 100
    // = 200; the height of 20 fits and stays.
    EXPECT_EQ(menuPosition({250, 20}, menu, window), QPoint(200, 20));
    // Likewise downwards: 190 + 80 = 270 exceeds 200, which gives 200 - 80 = 120.
    EXPECT_EQ(menuPosition({10, 190}, menu, window), QPoint(10, 120));
    EXPECT_EQ(menuPosition({299, 199}, menu, window), QPoint(200, 120));
    // A menu larger than the window stays at the left and top edges.
    EXPECT_EQ(menuPosition({50, 50}, QSize(400, 300), window), QPoint(0, 0));
}

TEST_F(WindowFixture, ConnectToggleDisconnectsAndConnectsAgain) {
    sim::SimDevice dev;
    setPref("Port", QString::fromStdString(dev.path()));
    auto w = open();
    ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connectedTitle(); }));
    w->btnConnect->click();
    // The controls below follow the link's state, so they are checked only after the title has
    // changed.
    ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == notConnectedTitle(); }));
    EXPECT_FALSE(w->btnAct->isEnabled());
    EXPECT_FALSE(w->menuBtn->isEnabled());
    EXPECT_EQ(w->btnConnect->accessibleName(), "Connect");
    w->btnConnect->click();
    ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connectedTitle(); }));
    EXPECT_TRUE(w->menuBtn->isEnabled());
}

TEST_F(WindowFixture, ConnectToggleWithNoPortDoesNothing) {
    auto w = open();
    w->btnConnect->click();
    QCoreApplication::processEvents();
    // With neither a saved nor a chosen port there is no name to open, and the toggle raises no
    // attempt.
    EXPECT_EQ(connectAttempts, 0);
    EXPECT_EQ(w->windowTitle(), "Monitor KELP-6");
}

TEST_F(WindowFixture, PortSelectorAndRescan) {
    auto w = open();
    QComboBox* combo = w->combo;
    combo->setCurrentIndex(1);
    // Setting the index from code does not emit activated, which Qt reserves for the user's
    // choice, so the test emits it itself.
    emit combo->activated(1);
    EXPECT_EQ(w->link().portName(), "/dev/ttyACM1");
    // Emptied so that the second activation has something to restore; otherwise the old name would
    // pass for a new one.
    w->link().setPortName("");
    emit combo->activated(1); // the same item again still sets the port
    EXPECT_EQ(w->link().portName(), "/dev/ttyACM1");

    // A rescan replaces the options; the chosen port stays chosen while it is there.
    ports = {{"/dev/ttyACM1", true, "0483", "A26A"}, {"/dev/ttyACM7", true, "0483", "A26A"}};
    w->btnScan->click();
    ASSERT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->currentText(), "/dev/ttyACM1");
    // The chosen port has gone from the list. The selector then shows no choice, but the link
    // keeps the name, so the port is not forgotten.
    ports = {{"/dev/ttyACM7", true, "0483", "A26A"}};
    w->btnScan->click();
    EXPECT_EQ(combo->count(), 1);
    EXPECT_EQ(combo->currentIndex(), -1) << "no stale entry, and no other port claimed";
    EXPECT_EQ(combo->placeholderText(), "(Select one)");
    EXPECT_EQ(w->link().portName(), "/dev/ttyACM1");
}

TEST_F(WindowFixture, IconOnlyControlsHaveNamesAndTooltips) {
    auto w = open();
    for (QWidget* c : std::initializer_list<QWidget*>{w->btnAct, w->menuBtn, w->combo, w->btnScan,
                                                      w->btnConnect}) {
        // These controls show icons or little text, so the class name is printed to tell which one
        // failed.
        EXPECT_FALSE(c->accessibleName().isEmpty()) << c->metaObject()->className();
        EXPECT_FALSE(c->toolTip().isEmpty()) << c->metaObject()->className();
        if (c != w->btnAct) { // the indicator is no Tab stop
            EXPECT_NE(c->focusPolicy() & Qt::TabFocus, 0) << c->metaObject()->className();
        }
    }
}

TEST_F(WindowFixture, WindowGrowsWithALongReport) {
    auto w = open();
    const int before = w->width();
    // The ten line breaks keep the usual number of lines, so only the width has a reason to grow.
    w->gridText->setText(QString(200, 'x') + QString(10, '\n'));
    ASSERT_TRUE(waitUntil([&] { return w->width() > before; }));
    EXPECT_GE(w->minimumWidth(), w->gridText->sizeHint().width());
}

TEST(Icons, RenderVisiblePixelsInBothThemes) {
    for (Theme theme : {Theme::light, Theme::dark}) {
        const QPalette p = paletteFor(theme);
        const QColor fg = p.color(QPalette::WindowText);
        // Checked first, because ink in the text colour proves nothing if that colour hardly
        // differs from the background. Lightness runs from 0 to 255.
        ASSERT_GT(std::abs(fg.lightness() - p.color(QPalette::Window).lightness()), 100);
        for (IconKind kind : allIcons) {
            const QImage img = renderIcon(kind, fg, 32);
            ASSERT_FALSE(img.isNull()) << "SVG support missing";
            int inked = 0;
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x) {
                    const QColor c = img.pixelColor(x, y);
                    // Counts nearly opaque pixels close to the text colour; the half-transparent
                    // edges of the strokes are left out.
                    if (c.alpha() > 200 && std::abs(c.lightness() - fg.lightness()) < 30) ++inked;
                }
            EXPECT_GT(inked, 20) << int(kind);
        }
    }
}

TEST_F(WindowFixture, EnumerationFailureOnRescanEndsTheProgram) {
    auto w = open();
    // Set only after the window opened with a working list, so the failure meets the rescan and
    // not the start.
    enumerationFails = true;
    // No "Preparing for close": the process ends at once.
    EXPECT_EXIT(w->btnScan->click(), testing::ExitedWithCode(1),
                "[0-9/]{10} [0-9:]{8} Error while enumerating serial ports: gone\n");
}

TEST(Program, ClosingDuringASessionStopsItAndExitsZero) {
    sim::SimDevice dev;
    const test::TempDir folder; // removed with what the window left in it
    const char* dir = folder.path.c_str();
    // With XDG_CONFIG_HOME set to this folder, QSettings looks for the organisation's directory
    // and the application's .conf file in it. Keys without a group are stored under [General].
    const std::string conf = std::string(dir) + "/org.kelp6.monitor";
    ::mkdir(conf.c_str(), 0700);
    std::ofstream(conf + "/preferences.conf") << "[General]\nPort=" << dev.path() << "\n";
    const std::string errPath = std::string(dir) + "/stderr";

    // The real program runs in a child process, because the test needs its exit status and its
    // whole log up to the end.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("XDG_CONFIG_HOME", dir, 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Redirected before the exec, which keeps open descriptors, so the program's log lands in
        // the file from its first line.
        std::freopen(errPath.c_str(), "w", stderr);
        std::freopen("/dev/null", "w", stdout);
        ::execl(KELP6_MONITOR_PROGRAM, KELP6_MONITOR_PROGRAM, nullptr);
        ::_exit(127);
    }
    // The first keep-alive, five seconds after the start, shows the session runs.
    const bool fed = dev.waitForReceived(1, 8s);
    ::kill(pid, SIGTERM);
    // The child is signalled and reaped before the first assertion, so a failed check does not
    // leave it running.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(fed);
    // A process killed by the signal itself would not count as exited, so this shows that the
    // program handled SIGTERM and left on its own.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::ifstream in(errPath);
    std::vector<std::string> lines;
    // A log stamp is a date of 10 characters, a space, a time of 8 and a space, 20 in all, which
    // is cut off. Lines without a slash after a four-digit year are dropped as not the program's
    // log.
    for (std::string l; std::getline(in, l);)
        if (l.size() > 20 && l[4] == '/') lines.push_back(l.substr(20));
    // Gives the position of the first such line, or the number of lines when it is missing.
    auto at = [&](const std::string& s) {
        return std::find(lines.begin(), lines.end(), s) - lines.begin();
    };
    const auto n = static_cast<long>(lines.size());
    ASSERT_LT(at("Preparing for close"), n);
    ASSERT_LT(at("Closing"), n);
    for (const char* s : {"reader quit", "tickerPerioder quit", "tickerTimesyncer quit"}) {
        // A missing line would pass this check, as its position is past the end, but then fails
        // the next one against "Closing".
        EXPECT_GT(at(s), at("Preparing for close")) << s;
        EXPECT_LT(at(s), at("Closing")) << s;
    }
}

TEST_F(WindowFixture, LostLinkIsNotifiedAndComesBackByItself) {
    char dir[] = "/tmp/kelp6-win-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    // A name of the test's own that the device can come back under after a hang-up, as a replugged
    // device would.
    const std::string linkPath = std::string(dir) + "/ttyKELP";
    test::FdCapture err(2);
    {
        // Window and device both end with this scope, ahead of the rmdir, which removes only an
        // empty folder.
        sim::SimDevice dev(linkPath);
        setPref("Port", QString::fromStdString(linkPath));
        auto w = open();
        ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connectedTitle(); }));
        EXPECT_TRUE(notices.empty()) << "nothing at start-up";
        EXPECT_TRUE(w->reconnectItem->isChecked()) << "on by default";
        EXPECT_FALSE(w->reconnectTimer->isActive());

        dev.hangUp();
        ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == notConnectedTitle(); }));
        // The title and the notice are waited for separately, so the test does not rely on which
        // comes first.
        ASSERT_TRUE(waitUntil([&] { return notices.size() == 1; }));
        EXPECT_EQ(notices[0], QString::fromLatin1(lostNotice));
        EXPECT_TRUE(w->reconnectTimer->isActive());
        ASSERT_TRUE(dev.replug());
        ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connectedTitle(); }));
        ASSERT_TRUE(waitUntil([&] { return notices.size() == 2; }));
        EXPECT_EQ(notices[1], QString::fromLatin1(backNotice));
        EXPECT_FALSE(w->reconnectTimer->isActive());
        EXPECT_TRUE(w->menuBtn->isEnabled());

        // A user disconnect is not a loss: no notification and no reconnect.
        w->btnConnect->click();
        ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == notConnectedTitle(); }));
        dev.hangUp();
        ASSERT_TRUE(dev.replug());
        // Long enough for about four polls, had the window been waiting for the device.
        QTest::qWait(200);
        EXPECT_EQ(w->windowTitle(), notConnectedTitle());
        EXPECT_EQ(notices.size(), 2u);

        // Turned off in the menu, a loss is notified but not waited out; the choice is saved.
        w->btnConnect->click();
        ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connectedTitle(); }));
        // Changed during a session, so the setting must apply to the loss that follows without a
        // restart.
        w->reconnectItem->trigger();
        EXPECT_EQ(prefs.value("Reconnect").toBool(), false);
        dev.hangUp();
        ASSERT_TRUE(waitUntil([&] { return notices.size() == 3; }));
        ASSERT_TRUE(dev.replug());
        QTest::qWait(200);
        EXPECT_EQ(w->windowTitle(), notConnectedTitle());
    }
    ::rmdir(dir);
    std::size_t reconnects = 0;
    for (const std::string& line : test::withoutStamps(err.lines()))
        reconnects += line == "Reconnected to " + linkPath;
    // Three sessions followed the first loss or a click, but only the one the window restored by
    // itself is logged this way.
    EXPECT_EQ(reconnects, 1u);
}

TEST_F(WindowFixture, MissingSavedPortIsAwaitedAndTheDialogClosesWhenItConnects) {
    char dir[] = "/tmp/kelp6-win-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    const std::string linkPath = std::string(dir) + "/ttyKELP";
    {
        setPref("Port", QString::fromStdString(linkPath));
        auto w = open();
        ASSERT_TRUE(waitUntil(
            [&] { return w->cannotConnectDialog() && w->cannotConnectDialog()->isVisible(); }));
        // Created only after the dialog is up, so the connection can come only from the polling
        // that goes on behind it.
        sim::SimDevice dev(linkPath);
        ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connectedTitle(); }));
        ASSERT_TRUE(waitUntil([&] { return !w->cannotConnectDialog()->isVisible(); }));
        // A device that was never connected in this run was not lost, so its arrival is no return.
        EXPECT_TRUE(notices.empty()) << "no notification for the start-up";
    }
    ::rmdir(dir);
}

TEST_F(WindowFixture, PortListFollowsHotplugEvents) {
    auto w = open();
    ASSERT_EQ(w->combo->count(), 2);
    // The list alone changes nothing in the window; the event raised next makes it enumerate
    // again.
    ports.push_back({"/dev/ttyACM4", true, "0483", "A26A", "S4"});
    plugEvent();
    ASSERT_TRUE(waitUntil([&] { return w->combo->count() == 3; }));
    EXPECT_EQ(w->combo->itemText(2), "/dev/ttyACM4");
    // Removes /dev/ttyACM0. Of the three left, /dev/ttyS0 is not offered, which makes two.
    ports.erase(ports.begin());
    plugEvent();
    ASSERT_TRUE(waitUntil([&] { return w->combo->count() == 2; }));
    EXPECT_EQ(w->combo->findText("/dev/ttyACM0"), -1);
}

TEST_F(WindowFixture, ReportsAreReadByScreenReadersAndReachedByTab) {
    sim::SimDevice dev;
    setPref("Port", QString::fromStdString(dev.path()));
    auto w = open();
    ASSERT_TRUE(waitUntil([&] { return w->menuBtn->isEnabled(); }));
    w->commandMenu->actions().at(0)->trigger(); // "Temperature"
    ASSERT_TRUE(waitUntil([&] { return w->gridText->text().contains(":  23.4 C"); }));
    QAccessibleInterface* report = QAccessible::queryAccessibleInterface(w->gridText);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->text(QAccessible::Name), w->gridText->text()) << "the report itself";
    EXPECT_EQ(report->text(QAccessible::Description), "Device reports");

    // Tab goes round the controls and reaches the report; the indicator is no stop.
    QApplication::setActiveWindow(w.get());
    w->menuBtn->setFocus();
    bool reached = false, stoppedOnIndicator = false;
    // Bounded, so a focus chain that misses the report fails the check instead of looping for
    // ever.
    for (int k = 0; k < 8 && !reached; ++k) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached = QApplication::focusWidget() == w->gridText;
        // Collected over the whole way, since passing the indicator once is already wrong.
        stoppedOnIndicator |= QApplication::focusWidget() == w->btnAct;
    }
    EXPECT_TRUE(reached);
    EXPECT_FALSE(stoppedOnIndicator);

    // The indicator tells its state: checked while it flashes.
    QAccessibleInterface* act = QAccessible::queryAccessibleInterface(w->btnAct);
    ASSERT_TRUE(act);
    EXPECT_TRUE(act->state().checkable);
    EXPECT_FALSE(act->state().checked);
    dev.sendReport(Bytes{'U'});
    ASSERT_TRUE(waitUntil([&] { return act->state().checked; }));
    ASSERT_TRUE(waitUntil([&] { return !act->state().checked; }, 2s));
    // A checkable button toggles when clicked, so the indicator has to undo or ignore that to keep
    // showing only the device's activity.
    w->btnAct->click(); // a tap changes nothing
    EXPECT_FALSE(w->btnAct->isChecked());
}

TEST_F(WindowFixture, ThemeMenuShowsTheThemeInForce) {
    setPref("Theme", "Light");
    auto w = open();
    EXPECT_TRUE(w->lightItem->isChecked());
    EXPECT_FALSE(w->darkItem->isChecked());
    w->darkItem->trigger();
    EXPECT_TRUE(w->darkItem->isChecked());
    EXPECT_FALSE(w->lightItem->isChecked());
    // Triggering a checked item would normally uncheck it, which would leave the menu with no
    // theme marked.
    w->darkItem->trigger(); // choosing it again keeps it
    EXPECT_TRUE(w->darkItem->isChecked());
}

TEST_F(WindowFixture, StartAtLoginWritesAndRemovesTheAutostartEntry) {
    const QString path = autostartPath();
    // An entry left from an earlier run would make the item start out checked.
    QFile::remove(path);
    {
        auto w = open();
        EXPECT_FALSE(w->startAtLoginItem->isChecked());
        w->startAtLoginItem->trigger();
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        const QString entry = QString::fromUtf8(f.readAll());
        EXPECT_TRUE(entry.startsWith("[Desktop Entry]\n"));
        EXPECT_TRUE(entry.contains("Type=Application\n"));
        // The plain path matches only while the test program's own path needs no escaping; the
        // escaping has its own test below.
        EXPECT_TRUE(entry.contains("Exec=\"" + QCoreApplication::applicationFilePath() + "\"\n"));
    }
    auto w = open();
    EXPECT_TRUE(w->startAtLoginItem->isChecked()) << "read back from the entry";
    // The item starts out checked now, so the same trigger turns the feature off and removes the
    // file.
    w->startAtLoginItem->trigger();
    EXPECT_FALSE(QFile::exists(path));
}

namespace {

// What a desktop makes of one quoted Exec argument: the value's escapes, then the quoting.
QString execArgumentAsLaunched(QString value) {
    // The two passes undo two layers, so their order matters. One backslash in a path is stored as
    // four: this pass makes two of them, the next one. A dollar sign stored after two backslashes
    // comes out bare the same way.
    QString unescaped;
    for (int k = 0; k < value.size(); ++k) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (value[k] != QLatin1Char('\\') || k + 1 == value.size()) {
            unescaped += value[k];
            continue;
        }
        const QChar c = value[++k];
        unescaped += c == QLatin1Char('n')   ? QChar('\n')
                     : c == QLatin1Char('t') ? QChar('\t')
                     : c == QLatin1Char('r') ? QChar('\r')
                     : c == QLatin1Char('s') ? QChar(' ')
                                             : c;
    }
    EXPECT_TRUE(unescaped.startsWith('"') && unescaped.endsWith('"')) << unescaped.toStdString();
    QString arg;
    // Starts after the opening quote and stops before the closing one; a backslash gives way to
    // the character it protects.
    for (int k = 1; k + 1 < unescaped.size(); ++k) {
        if (unescaped[k] == QLatin1Char('\\')) ++k;
        arg += unescaped[k];
    }
    // Percent signs come last: a single one would introduce a field code in an Exec line, so a
    // literal one is written twice.
    return arg.replace(QLatin1String("%%"), QLatin1String("%"));
}

} // namespace

// The program's path may hold anything a file name can: the entry still starts that program.
TEST_F(WindowFixture, AutostartEntryStartsAProgramWhosePathNeedsEscaping) {
    // Holds a space, both kinds of quotes, a backslash, a dollar sign, backticks and a percent
    // sign, most of them special inside a quoted Exec argument.
    const QString program =
        QStringLiteral("/opt/my apps/it's \"KELP\" \\ $HOME `id` 100%/kelp6-monitor");
    ASSERT_TRUE(setStartAtLogin(true, program));
    QFile f(autostartPath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QString exec;
    for (const QString& line : QString::fromUtf8(f.readAll()).split('\n'))
        if (line.startsWith("Exec=")) exec = line.mid(5);
    EXPECT_EQ(execArgumentAsLaunched(exec), program) << exec.toStdString();
    // An extra check where the validator is installed; elsewhere the round trip above has to do.
    if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
        const std::string cmd =
            "desktop-file-validate '" + autostartPath().toStdString() + "' 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        char buf[512];
        std::string said;
        while (std::fgets(buf, sizeof buf, p))
            said += buf;
        // The validator's exit status; its messages, with stderr joined in, must be empty too, so
        // warnings also fail.
        EXPECT_EQ(::pclose(p), 0) << said;
        EXPECT_EQ(said, "");
    }
    // Removes the entry, which names a program that is not there.
    ASSERT_TRUE(setStartAtLogin(false));
}

// The saved serial number finds the device under whatever name it has now; both are saved.
TEST_F(WindowFixture, SavedSerialNumberFindsTheDeviceUnderANewName) {
    sim::SimDevice dev;
    setPref("Port", "/dev/ttyACM0"); // its name last time, now another KELP-6's
    setPref("PortSerial", QString::fromStdString(dev.serial()));
    // The saved name and the saved serial number point to different entries, so the test tells
    // which of them wins.
    ports = {{"/dev/ttyACM0", true, "0483", "A26A", "ANOTHER"},
             {dev.path(), true, "0483", "A26A", dev.serial()}};
    auto w = open();
    ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connectedTitle(); }));
    EXPECT_EQ(w->combo->placeholderText(), QString::fromStdString(dev.path()));
    // The new name replaces the old one in the preferences, and the serial number stays.
    ASSERT_TRUE(waitUntil(
        [&] { return prefs.value("Port").toString() == QString::fromStdString(dev.path()); }));
    EXPECT_EQ(prefs.value("PortSerial").toString(), QString::fromStdString(dev.serial()));
    // A frame at this simulator proves that the link is to this device and not merely that the
    // title says so.
    ASSERT_TRUE(dev.waitForReceived(1, 3s));
}

// While the window waits for a lost device, the user picks another port: the device that
// comes back later does not take the link over.
TEST_F(WindowFixture, APortPickedWhileWaitingWinsOverTheReturningDevice) {
    test::TempDir dir;
    const std::string linkPath = dir.path + "/ttyKELP";
    sim::SimDevice dev(linkPath);
    setPref("Port", QString::fromStdString(linkPath));
    auto w = open();
    ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connectedTitle(); }));
    dev.hangUp();
    ASSERT_TRUE(waitUntil([&] { return w->reconnectTimer->isActive(); }));
    // Index 1 is /dev/ttyACM1. Picking it ends the waiting at once but opens nothing, so the
    // window stays unconnected to the end.
    w->combo->setCurrentIndex(1);
    emit w->combo->activated(1);
    EXPECT_FALSE(w->reconnectTimer->isActive());
    EXPECT_FALSE(w->link().awaitingDevice());
    ASSERT_TRUE(dev.replug());
    // Both ways back are offered, the poll's time and a hot-plug event, and neither may revive the
    // old port.
    plugEvent();
    QTest::qWait(300);
    EXPECT_EQ(w->windowTitle(), notConnectedTitle());
    EXPECT_EQ(w->link().portName(), "/dev/ttyACM1");
    EXPECT_EQ(dev.received().size(), 0u);
}

// A failed enumeration on a hot-plug event or while waiting for the device never ends a feeding
// monitor: it is logged once, the list is kept, and a device known by its name still returns.
TEST_F(WindowFixture, EnumerationFailuresWhileRunningAreLoggedAndTheListKept) {
    test::TempDir dir;
    const std::string linkPath = dir.path + "/ttyKELP";
    test::FdCapture err(2);
    sim::SimDevice dev(linkPath);
    setPref("Port", QString::fromStdString(linkPath));
    auto w = open();
    ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connectedTitle(); }));
    enumerationFails = true;
    // Unlike the rescan button, where the same failure ends the program, an event in the
    // background must leave the window running.
    plugEvent();
    QTest::qWait(100);
    EXPECT_EQ(w->combo->count(), 2) << "kept";
    dev.hangUp();
    plugEvent();
    ASSERT_TRUE(waitUntil([&] { return w->reconnectTimer->isActive(); }));
    QTest::qWait(200); // a few polls
    ASSERT_TRUE(dev.replug());
    ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connectedTitle(); }))
        << "by its name, without a list";
    enumerationFails = false;
    // Drops /dev/ttyACM1, so a list that is really read again shows one option instead of the two
    // kept so far.
    ports.pop_back();
    plugEvent();
    ASSERT_TRUE(waitUntil([&] { return w->combo->count() == 1; }));
    const auto lines = test::withoutStamps(err.lines());
    // Enumeration failed for the plug events and could fail again at each poll, yet the run of
    // failures is logged just once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Error while enumerating serial ports: gone; the port list is kept"),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Serial ports enumerated again"), 1);
}

// A saved port without a serial number (as the last release saved it) is opened at start-up
// only if what now has that name may be a KELP-6: not another kind of USB device.
TEST_F(WindowFixture, SavedNameTakenByAnotherKindOfDeviceIsNotOpened) {
    sim::SimDevice other; // a serial adapter that now has the saved name
    setPref("Port", QString::fromStdString(other.path()));
    // The name matches the saved one but the USB ids are not 0483:A26A, and that alone must
    // prevent the open.
    ports = {{other.path(), true, "0403", "6001", "FT1234"}};
    auto w = open();
    EXPECT_EQ(connectAttempts, 0);
    ASSERT_TRUE(waitUntil(
        [&] { return w->cannotConnectDialog() && w->cannotConnectDialog()->isVisible(); }));
    // The attempts counter covers opening; this also shows that not a single frame reached the
    // wrong device.
    EXPECT_EQ(other.received().size(), 0u);
}

// The saved device is gone and another KELP-6 took its name: the window waits for its own,
// until the user picks that name, which means the device there, whatever it is.
TEST_F(WindowFixture, PickingTheSameNameTakesTheDeviceNowThere) {
    test::TempDir dir;
    const std::string name = dir.path + "/ttyACM0";
    sim::SimDevice other;
    // Gives the simulator the saved name, so opening that name would work and only the serial
    // number speaks against it.
    ASSERT_EQ(::symlink(other.path().c_str(), name.c_str()), 0);
    setPref("Port", QString::fromStdString(name));
    setPref("PortSerial", "KELP6-LOST");
    ports = {{name, true, "0483", "A26A", "KELP6-OTHER"}};
    auto w = open();
    ASSERT_TRUE(waitUntil([&] { return w->reconnectTimer->isActive(); })) << "waits for its own";
    EXPECT_EQ(connectAttempts, 0);
    ASSERT_EQ(w->combo->count(), 1);
    // The name is unchanged, but the user's choice drops the demand for the old serial number; the
    // click after it then connects.
    emit w->combo->activated(0);
    w->btnConnect->click();
    ASSERT_TRUE(waitUntil([&] { return w->windowTitle() == connectedTitle(); }));
    ASSERT_TRUE(other.waitForReceived(1, 3s));
    // The new serial number replaces the lost one, so the next start looks for the device the user
    // chose.
    ASSERT_TRUE(waitUntil([&] { return prefs.value("PortSerial").toString() == "KELP6-OTHER"; }));
}
