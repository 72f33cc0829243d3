#include "core/session.h"
#include "gui/main_window.h"
#include "sim.h"
#include "support/capture.h"
#include "wait.h"

#include <QAccessible>
#include <QApplication>
#include <QStatusBar>
#include <gtest/gtest.h>
#include <thread>

using namespace kelp6;
using namespace std::chrono_literals;
using test::waitUntil;

TEST(RefusedCommand, ShowsAPassingNoticeThatScreenReadersRead) {
    sim::SimDevice dev;
    QSettings prefs(QStringLiteral("org.kelp6.monitor"), QStringLiteral("preferences"));
    prefs.clear();
    prefs.setValue("Port", QString::fromStdString(dev.path()));
    prefs.sync();
    MonitorDeps deps;
    deps.enumerate = [] { return Enumeration{true, "", {}}; };
    deps.hotplug = nullptr;
    deps.notifier = nullptr;
    test::FdCapture out{1};
    auto w = std::make_unique<MainWindow>(prefs, deps);
    w->show();
    w->notice->setShownFor(300ms);
    ASSERT_TRUE(waitUntil([&] { return w->menuBtn->isEnabled(); }));
    EXPECT_TRUE(w->notice->isVisible());
    EXPECT_EQ(w->notice->parentWidget(), w->statusBar());
    // The test's process has no system bus: all there is to say yet is that sleep is unguarded.
    EXPECT_EQ(w->notice->text(), "Sleep is not guarded: no system bus");

    // The device stops reading: one command waits in the line, 16 in the queue, the rest are
    // refused.
    ASSERT_TRUE(dev.stallAndFill());
    for (std::size_t k = 0; k < commandQueueLimit + 4; ++k)
        w->commandMenu->actions().at(0)->trigger(); // "Temperature"
    const QString text = QString::fromLatin1(commandsWaitingText);
    const bool shown = waitUntil([&] { return w->notice->text() == text; });
    ASSERT_TRUE(shown);
    // A screen reader reads the text as the line's name, which a label announces as it changes.
    QAccessibleInterface* line = QAccessible::queryAccessibleInterface(w->notice);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text(QAccessible::Name), text);
    EXPECT_EQ(line->text(QAccessible::Description), "Status");
    EXPECT_TRUE(w->notice->accessibleName().isEmpty()) << "a fixed name would hide the text";
    EXPECT_NE(out.text().find(commandsWaitingText), std::string::npos) << "the line stays";

    // It goes away by itself.
    EXPECT_TRUE(waitUntil([&] { return w->notice->text().isEmpty(); }, 3s));
    dev.setReading(true);
    w.reset();
}
