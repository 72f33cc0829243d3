#include "icons.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPixmap>
#include <iterator>

namespace kelp6 {
namespace {

// In the order of IconKind.
constexpr const char* resources[] = {":/icons/check.svg",           ":/icons/cross.svg",
                                     ":/icons/search.svg",          ":/icons/radio-checked.svg",
                                     ":/icons/radio-unchecked.svg", ":/icons/info.svg"};
static_assert(std::size(resources) == std::size(allIcons));

} // namespace

QImage renderIcon(IconKind kind, const QColor& colour, int size) {
    QFile file(QString::fromLatin1(resources[static_cast<int>(kind)]));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QByteArray svg = file.readAll();
    svg.replace("currentColor", colour.name(QColor::HexRgb).toLatin1());
    QBuffer buffer(&svg);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "svg");
    reader.setScaledSize(QSize(size, size));
    return reader.read();
}

QIcon themedIcon(IconKind kind, const QColor& colour) {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64}) {
        QImage img = renderIcon(kind, colour, size);
        if (!img.isNull()) icon.addPixmap(QPixmap::fromImage(img));
    }
    return icon;
}

} // namespace kelp6
