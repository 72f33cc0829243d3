#pragma once
// The activity indicator at the left of the window: flashes on each keep-alive answer.
#include <QPixmap>
#include <QPushButton>
#include <chrono>

namespace kelp6 {

// How long the indicator stays checked for one keep-alive answer, the window's own session's
// or a followed feeder's.
inline constexpr std::chrono::milliseconds keepAliveBlink{300};

// The activity indicator: a button that only shows. Its checked state is the flash: it picks
// the icon's On image, and is drawn without the sunken look of a checked button. A tap does not
// change it.
class ActivityIndicator final : public QPushButton {
  public:
    ActivityIndicator();

  protected:
    void nextCheckState() override {}
    void paintEvent(QPaintEvent*) override;

  private:
    // The indicator as last drawn in each state, and what it was drawn for: a blink only copies
    // one of them.
    struct LookKey {
        QSize size, iconSize;
        qreal dpr = 0;
        int state = 0, features = 0;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        qint64 palette = 0, icon = 0;
        const QStyle* style = nullptr;
        bool operator==(const LookKey&) const = default;
    };
    struct Look {
        QPixmap pixmap;
        LookKey key;
    };
    Look looks_[2];
};

} // namespace kelp6
