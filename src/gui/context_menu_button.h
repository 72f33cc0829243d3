#pragma once
// A push button that opens its menu where it was tapped, kept inside the window.
#include <QMenu>
#include <QPoint>
#include <QPushButton>
#include <QSize>

namespace kelp6 {

// The menu's top-left corner for a tap at `tap` (window coordinates): moved left or up just
// enough for the menu to fit the window, never past its left or top edge.
QPoint menuPosition(QPoint tap, QSize menu, QSize window);

class contextMenuButton : public QPushButton {
    Q_OBJECT
  public:
    contextMenuButton(const QString& label, QMenu* menu, QWidget* parent = nullptr);

    QMenu* menu; // the menu the button opens

    // Opens the menu for a tap at `windowPos`; does nothing while the button is disabled.
    void Tapped(QPoint windowPos);

  protected:
    void mouseReleaseEvent(QMouseEvent* e) override;

  private:
    void onClicked();
    bool tapped_ = false;
    QPoint tapPos_;
};

contextMenuButton* newContextMenuButton(const QString& label, QMenu* menu);

} // namespace kelp6
