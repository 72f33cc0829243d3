#include "icons.h"

#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <iterator>

namespace kelp6 {
namespace {

// In the order of IconKind.
constexpr const char* resources[] = {":/icons/check.svg",           ":/icons/cross.svg",
                                     ":/icons/search.svg",          ":/icons/radio-checked.svg",
                                     ":/icons/radio-unchecked.svg", ":/icons/info.svg"};
static_assert(std::size(resources) == std::size(allIcons));

// The SVG of `kind`, in `colour`.
QByteArray tintedSvg(IconKind kind, const QColor& colour) {
    QFile file(QString::fromLatin1(resources[static_cast<int>(kind)]));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QByteArray svg = file.readAll();
    svg.replace("currentColor", colour.name(QColor::HexRgb).toLatin1());
    return svg;
}

// Drawn by Qt's SVG library directly: reading them as images would load every image format
// plugin (GIF, ICO, JPEG) at start-up to find the SVG one.
QImage render(QSvgRenderer& renderer, int size) {
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter painter(&img);
    renderer.render(&painter);
    return img;
}

// The drawing at each size, read once.
QIcon iconFromSvg(const QByteArray& svg, std::initializer_list<int> sizes) {
    QSvgRenderer renderer(svg);
    QIcon icon;
    if (!renderer.isValid()) return icon;
    for (int size : sizes)
        icon.addPixmap(QPixmap::fromImage(render(renderer, size)));
    return icon;
}

} // namespace

QImage renderIcon(IconKind kind, const QColor& colour, int size) {
    QSvgRenderer renderer(tintedSvg(kind, colour));
    return renderer.isValid() ? render(renderer, size) : QImage();
}

QIcon appIcon() {
    QFile file(QStringLiteral(":/icons/org.kelp6.monitor.svg"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return iconFromSvg(file.readAll(), {16, 32, 48, 64, 128});
}

QIcon themedIcon(IconKind kind, const QColor& colour) {
    return iconFromSvg(tintedSvg(kind, colour), {16, 24, 32, 48, 64});
}

} // namespace kelp6
