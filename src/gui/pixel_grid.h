#pragma once
// Keeps each repaint of a window on whole pixels where the interface scale is fractional.
//
// Qt 6.4's Wayland backing store clears every region it is about to repaint, rounded to the
// surface's own pixels, while the widgets paint that region at the full scale (1.2 times the
// output's 2: 2.4). A region whose edges fall between pixels leaves a cleared column that no
// widget paints: a thin transparent line through which the desktop shows. The guard widens each
// pending repaint, just before it is drawn, to edges that land on whole pixels, and grows a
// window at its own size (its minimum) that falls between pixels to the next that does not.
#include <QObject>
#include <QRect>
#include <QSize>

class QApplication;

namespace kelp6 {

// The smallest step, in logical pixels, whose multiples land on whole native pixels at `scale`;
// 1 for a whole scale, 0 when no step up to 20 does.
int pixelGridStep(double scale);

// `r` widened to multiples of `step` and kept within `bounds`.
QRect snapOutward(const QRect& r, int step, const QRect& bounds);

// `s` grown to multiples of `step`.
QSize snapUp(const QSize& s, int step);

class PixelGridGuard final : public QObject {
  public:
    using QObject::QObject;

    // Watches every window of the application where the platform clears what it repaints
    // (Wayland) and the Qt in use is the one built against; elsewhere does nothing.
    static void installIfNeeded(QApplication& app);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace kelp6
