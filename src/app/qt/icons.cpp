/*
 * Renders the bundled SVG icons in any colour and size. renderIcon() puts the colour into the SVG
 * text before Qt decodes it; themedIcon() calls it once per size and gathers the results into one
 * icon. An image that fails to load comes back null and is left out.
 */
#include "icons.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPixmap>

namespace kelp6 {
namespace {

const char* resourceOf(IconKind kind) {
    switch (kind) {
    case IconKind::check:
        return ":/icons/check.svg";
    case IconKind::cross:
        return ":/icons/cross.svg";
    case IconKind::search:
        return ":/icons/search.svg";
    case IconKind::radioChecked:
        return ":/icons/radio-checked.svg";
    case IconKind::radioUnchecked:
        return ":/icons/radio-unchecked.svg";
    case IconKind::info:
        return ":/icons/info.svg";
    }
    return "";
}

} // namespace

QImage renderIcon(IconKind kind, const QColor& colour, int size) {
    QFile file(QString::fromLatin1(resourceOf(kind)));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QByteArray svg = file.readAll();
    // Only shapes drawn in currentColor change. HexRgb has no alpha, so half-transparent red goes
    // in as #ff0000.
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
