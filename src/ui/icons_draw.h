#pragma once
// How the pictures of icons.h become pixels: one implementation per build. Where Qt Svg is
// there, the vector text is rendered at the size asked for; elsewhere the pictures were rendered
// at build time (by the host's Qt Svg) into resources that are scaled and tinted.

#include <QByteArray>
#include <QPixmap>
#include <QString>

namespace icons {

// The sizes rendered at build time where the pictures come from resources; another size is
// scaled down from the next larger one.
inline constexpr int ATLAS_SIZES[] = {16, 18, 20, 22, 24, 32, 36, 40, 48, 64, 80, 96, 128, 256};
// The resource path of one rendered picture: ":/icons/" + stem + "-" + size + ".png", the stem
// "app", "app-busy" or "glyph-" and the glyph's name. Glyphs are rendered white.
QString atlas_path(const QString& stem, int size);

// The glyph's vector text in `color`; empty for an unknown name.
QByteArray glyph_svg(const QString& name, const QString& color);

// The application picture (with the busy badge when `busy`), `size` pixels square.
QPixmap draw_app(bool busy, int size);
// The named glyph in `color`, `size` pixels square; `name` is in the table.
QPixmap draw_glyph(const QString& name, const QString& color, int size);

} // namespace icons
