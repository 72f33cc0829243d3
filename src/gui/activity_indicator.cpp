#include "activity_indicator.h"

#include <QPainter>
#include <QStyleOptionButton>

namespace kelp6 {

ActivityIndicator::ActivityIndicator() {
    // It paints its own background, so a flash repaints this button alone, not the window
    // behind it.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void ActivityIndicator::paintEvent(QPaintEvent*) {
    QStyleOptionButton opt;
    initStyleOption(&opt);
    opt.state &= ~QStyle::State_On;
    const bool on = isChecked();
    const qreal dpr = devicePixelRatioF();
    // Everything the style's drawing of an empty-text button depends on.
    const LookKey key{opt.rect.size(),
                      opt.iconSize,
                      dpr,
                      int(opt.state),
                      int(opt.features),
                      opt.direction,
                      qint64(opt.palette.cacheKey()),
                      qint64(icon().cacheKey()),
                      style()};
    Look& look = looks_[on ? 1 : 0];
    if (!(look.key == key) || look.pixmap.isNull()) {
        look.pixmap = QPixmap(opt.rect.size() * dpr);
        look.pixmap.setDevicePixelRatio(dpr);
        QPainter lp(&look.pixmap);
        lp.fillRect(opt.rect, palette().window());
        opt.icon = QIcon(icon().pixmap(iconSize(), isEnabled() ? QIcon::Normal : QIcon::Disabled,
                                       on ? QIcon::On : QIcon::Off));
        style()->drawControl(QStyle::CE_PushButton, &opt, &lp, this);
        look.key = key;
    }
    QPainter p(this);
    p.drawPixmap(0, 0, look.pixmap);
}

} // namespace kelp6
