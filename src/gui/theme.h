#pragma once
// Light and dark themes, switchable while the program runs (Fusion style with our palettes).
#include <QPalette>
#include <QString>

class QApplication;

namespace kelp6 {

enum class Theme { light, dark };

// "Light" exactly is the light theme; any other text, the empty one included, is dark.
Theme themeFromPreference(const QString& pref);
QPalette paletteFor(Theme theme);
void applyTheme(QApplication& app, Theme theme);

} // namespace kelp6
