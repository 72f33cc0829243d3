#pragma once
// The window's icons: small SVGs of our own, drawn in a given colour so they stay visible in
// the light and the dark theme.
#include <QColor>
#include <QIcon>
#include <QImage>

namespace kelp6 {

enum class IconKind { check, cross, search, radioChecked, radioUnchecked, info };

inline constexpr IconKind allIcons[] = {IconKind::check,          IconKind::cross,
                                        IconKind::search,         IconKind::radioChecked,
                                        IconKind::radioUnchecked, IconKind::info};

// The icon rendered at `size` pixels in `colour`; a null image when SVG support is missing.
QImage renderIcon(IconKind kind, const QColor& colour, int size);
QIcon themedIcon(IconKind kind, const QColor& colour);
// The application's own icon, for its windows.
QIcon appIcon();

} // namespace kelp6
