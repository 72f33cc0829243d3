/*
 * Turns a preference text into a theme, a theme into a palette, and puts style and palette on the
 * application. Only applyTheme() changes the running program; the other two functions just compute
 * their result. The style is set when it is not yet in place, while the palette is built anew at
 * each call.
 */
#include "theme.h"

#include <QApplication>
#include <QProxyStyle>
#include <QStyleFactory>

namespace kelp6 {
namespace {

// Fusion, without the arrow icons of a menu bar's overflow button. The window is never narrower
// than its menus, so the button never shows, and loading its images at start-up made Qt open
// every image format plugin to read them.
class MonitorStyle final : public QProxyStyle {
  public:
    // The proxy takes ownership of the Fusion style it wraps.
    MonitorStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    QIcon standardIcon(StandardPixmap icon, const QStyleOption* option,
                       const QWidget* widget) const override {
        if (icon == SP_ToolBarHorizontalExtensionButton ||
            icon == SP_ToolBarVerticalExtensionButton)
            return {};
        return QProxyStyle::standardIcon(icon, option, widget);
    }
};

} // namespace

Theme themeFromPreference(const QString& pref) {
    return pref == QLatin1String("Light") ? Theme::light : Theme::dark;
}

QPalette paletteFor(Theme theme) {
    if (theme == Theme::light) {
        // This constructor derives the other roles from the one grey; the lines below replace
        // those that need a fixed colour.
        QPalette p(QColor(0xF3, 0xF3, 0xF3));
        p.setColor(QPalette::Base, Qt::white);
        p.setColor(QPalette::WindowText, QColor(0x20, 0x20, 0x20));
        p.setColor(QPalette::Text, QColor(0x20, 0x20, 0x20));
        p.setColor(QPalette::ButtonText, QColor(0x20, 0x20, 0x20));
        p.setColor(QPalette::Highlight, QColor(0x2A, 0x6F, 0xDB));
        p.setColor(QPalette::HighlightedText, Qt::white);
        return p;
    }
    const QColor window(0x2B, 0x2B, 0x2E), base(0x1E, 0x1E, 0x20), text(0xEC, 0xEC, 0xEC);
    QPalette p(window);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    // Lighter than the window shade (0x3A against 0x2B), so that buttons stand out from it.
    p.setColor(QPalette::Button, QColor(0x3A, 0x3A, 0x3E));
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0xA0, 0xA0, 0xA0));
    p.setColor(QPalette::Highlight, QColor(0x3D, 0x8B, 0xFF));
    p.setColor(QPalette::HighlightedText, Qt::black);
    const QColor dim(0x80, 0x80, 0x80);
    // setColor() without a group writes the disabled group too, so the dimmed text has to come
    // after the plain text colours above.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, dim);
    return p;
}

void applyTheme(QApplication& app, Theme theme) {
    // A theme switch finds the style already there and changes only the palette. The application
    // owns the style it is given.
    if (!dynamic_cast<MonitorStyle*>(app.style())) app.setStyle(new MonitorStyle);
    app.setPalette(paletteFor(theme));
}

} // namespace kelp6
