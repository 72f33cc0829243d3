/*
 * Opens a menu at the point of a mouse tap, or below the button for a keyboard click. The release
 * handler notes the position, and the clicked signal raised inside it leads to the popup, clamped
 * to the window.
 */
#include "context_menu_button.h"

#include <QMouseEvent>
#include <algorithm>

namespace kelp6 {

QPoint menuPosition(QPoint tap, QSize menu, QSize window) {
    // The outer max wins when the menu is wider than the window: tap 90, menu 40, window 100 gives
    // 60, but a menu of 120 gives -20 and so 0.
    const int x = std::max(0, std::min(tap.x(), window.width() - menu.width()));
    const int y = std::max(0, std::min(tap.y(), window.height() - menu.height()));
    return {x, y};
}

contextMenuButton::contextMenuButton(const QString& label, QMenu* m, QWidget* parent)
    : QPushButton(label, parent), menu(m) {
    connect(this, &QPushButton::clicked, this, &contextMenuButton::onClicked);
}

void contextMenuButton::mouseReleaseEvent(QMouseEvent* e) {
    // Both values must be set before the base class call, because onClicked reads them during it.
    tapped_ = e->button() == Qt::LeftButton;
    tapPos_ = mapTo(window(), e->position().toPoint());
    QPushButton::mouseReleaseEvent(e); // emits clicked for a left-button tap on the button
    tapped_ = false;
}

void contextMenuButton::onClicked() {
    // A click without a tap comes from the keyboard (Space): open below the button.
    Tapped(tapped_ ? tapPos_ : mapTo(window(), rect().bottomLeft()));
}

void contextMenuButton::Tapped(QPoint windowPos) {
    if (!isEnabled() || !menu) return;
    QWidget* win = window();
    menu->ensurePolished();
    const QPoint at = menuPosition(windowPos, menu->sizeHint(), win->size());
    menu->popup(win->mapToGlobal(at));
}

contextMenuButton* newContextMenuButton(const QString& label, QMenu* menu) {
    return new contextMenuButton(label, menu);
}

} // namespace kelp6
