#include "gui/after_first_paint.h"
#include "gui/main_window.h"
#include "wait.h"

#include <QApplication>
#include <QLabel>
#include <QPaintEvent>
#include <gtest/gtest.h>
#include <thread>

using namespace kelp6;
using namespace std::chrono_literals;
using test::waitUntil;

namespace {

// Keeps a paint event from the widget itself. A filter installed after this one runs before
// it, and still sees the event.
struct SwallowPaint : QObject {
    bool eventFilter(QObject*, QEvent* e) override { return e->type() == QEvent::Paint; }
};

} // namespace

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
    // Gone before its first paint.
    auto* gone = new QLabel(QStringLiteral("y"));
    afterFirstPaint(gone, [&] { ++runs; });
    gone->show();
    delete gone;
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);

    // Gone after its first paint, with the work waiting for its turn in the event loop. The
    // paint is delivered here, at once, so the widget can be deleted before the loop runs
    // again; it never reaches the widget itself, which is not on screen. The same kept: the
    // work runs.
    for (const bool deleted : {false, true}) {
        SwallowPaint swallow;
        auto* label = new QLabel(QStringLiteral("z"));
        label->installEventFilter(&swallow); // the watcher, installed next, sees the paint first
        bool ran = false;
        afterFirstPaint(label, [&] { ran = true; });
        QPaintEvent paint(QRect(0, 0, 1, 1));
        QCoreApplication::sendEvent(label, &paint);
        EXPECT_FALSE(ran) << "after the paint, not inside it";
        if (deleted) delete label;
        QCoreApplication::processEvents();
        EXPECT_EQ(ran, !deleted) << (deleted ? "ran for a widget that was gone" : "never ran");
        if (!deleted) delete label;
    }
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
