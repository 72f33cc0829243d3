#include "pixel_grid.h"

#include <QApplication>
#include <QWidget>
#include <QWindow>
#include <cmath>
#include <cstring>
#include <private/qwidget_p.h>
#include <private/qwidgetrepaintmanager_p.h>
#include <qpa/qplatformwindow.h>

namespace kelp6 {

int pixelGridStep(double scale) {
    if (!(scale > 0)) return 0;
    for (int step = 1; step <= 20; ++step) {
        const double native = step * scale;
        if (std::abs(native - std::round(native)) < 1e-4) return step;
    }
    return 0;
}

QRect snapOutward(const QRect& r, int step, const QRect& bounds) {
    auto down = [step](int v) {
        return v >= 0 ? v / step * step : -((-v + step - 1) / step) * step;
    };
    const int left = down(r.left());
    const int top = down(r.top());
    const int right = down(r.left() + r.width() + step - 1);
    const int bottom = down(r.top() + r.height() + step - 1);
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)).intersected(bounds);
}

void PixelGridGuard::installIfNeeded(QApplication& app) {
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) return;
    // The pending repaints are read through Qt's private interface, whose layout is known only
    // for the Qt the program was built with.
    if (std::strcmp(qVersion(), QT_VERSION_STR) != 0) return;
    app.installEventFilter(new PixelGridGuard(&app));
}

QSize snapUp(const QSize& s, int step) {
    auto up = [step](int v) { return (v + step - 1) / step * step; };
    return {up(s.width()), up(s.height())};
}

bool PixelGridGuard::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if ((type != QEvent::UpdateRequest && type != QEvent::Resize) || !watched->isWidgetType())
        return false;
    auto* window = static_cast<QWidget*>(watched);
    const QWindow* handle = window->windowHandle();
    if (!window->isWindow() || !handle || !handle->handle()) return false;
    const int step =
        pixelGridStep(handle->devicePixelRatio() / handle->handle()->devicePixelRatio());
    if (step <= 1) return false;

    if (type == QEvent::Resize) {
        // A window whose size is off the grid has a surface a fraction of a pixel narrower
        // (or shorter) than the window, and the backing store paints only whole logical
        // pixels of it: its last column or row of pixels stays transparent. The window grows
        // to the grid instead, when its size is its own (the least its layout allows); a size
        // the compositor or the user chose is left as it is, since a window must not grow past
        // a size it was given.
        const QSize on = snapUp(window->size(), step);
        if (on != window->size() && window->size() == window->minimumSize() &&
            !(window->windowState() & ~Qt::WindowActive) &&
            on.boundedTo(window->maximumSize()) == on)
            window->resize(on);
        return false;
    }
    QWidgetRepaintManager* repaints = QWidgetPrivate::get(window)->maybeRepaintManager();
    if (!repaints) return false;

    const QRegion dirty = repaints->dirtyRegion();
    QRegion wanted;
    for (const QRect& r : dirty)
        wanted += snapOutward(r, step, window->rect());
    for (const QWidget* w : repaints->dirtyWidgetList())
        wanted += snapOutward(QRect(w->mapTo(window, QPoint()), w->size()), step, window->rect());
    const QRegion extra = wanted - dirty;
    if (!extra.isEmpty()) window->update(extra); // drawn by this very request
    return false;
}

} // namespace kelp6
