#pragma once
// Pictures drawn for the screen's pixel ratio, so that glyphs and the application picture stay
// sharp at 200 %. GUI thread.

#include <QIcon>
#include <QPixmap>
#include <QString>

#include <functional>

namespace sharp {

// `render(pixels)` draws a square of `pixels` device pixels; the result shows as `size` logical
// pixels.
QPixmap pixmap(int size, const std::function<QPixmap(int pixels)>& render);
// The named glyph of icons::glyph at `size` logical pixels.
QPixmap glyph_pixmap(const QString& name, const QString& colour, int size);
QIcon glyph(const QString& name, const QString& colour, int size);

} // namespace sharp
