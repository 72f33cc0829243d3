#include "gui/after_first_paint.h"
#include "gui/main_window.h"
#include "wait.h"

#include <QApplication>
#include <QLabel>
#include <gtest/gtest.h>
#include <thread>

using namespace kelp6;
using namespace std::chrono_literals;
using test::waitUntil;

TEST(AfterFirstPaint, RunsOnceTheWidgetHasBeenPaintedAndNotForAWidgetThatIsGone) {
    int runs = 0;
    {
        QLabel label(QStringLiteral("x"));
        afterFirstPaint(&label, [&] { ++runs; });
        QCoreApplication::processEvents();
        EXPECT_EQ(runs, 0) << "not before it is shown";
        label.show();
        ASSERT_TRUE(waitUntil([&] { return runs == 1; }));
        label.update();
        QCoreApplication::processEvents();
        EXPECT_EQ(runs, 1) << "once";
    }
    auto* gone = new QLabel(QStringLiteral("y"));
    afterFirstPaint(gone, [&] { ++runs; });
    gone->show();
    delete gone;
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);
}

TEST(AfterFirstPaint, TheReportTextBecomesSelectableOnceTheWindowIsShown) {
    QSettings prefs(QStringLiteral("org.kelp6.monitor"), QStringLiteral("preferences"));
    prefs.clear();
    MonitorDeps deps;
    deps.enumerate = [] { return Enumeration{true, "", {}}; };
    deps.hotplug = nullptr;
    deps.notifier = nullptr;
    MainWindow w(prefs, deps);
    w.show();
    const auto selectable = Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard;
    EXPECT_TRUE(waitUntil([&] { return w.gridText->textInteractionFlags() == selectable; }));
    EXPECT_EQ(w.gridText->focusPolicy(), Qt::StrongFocus);
}
