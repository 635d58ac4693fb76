#pragma once
// The application picture, its busy badge and the line glyphs of buttons, menus and rows: vector
// drawings held in the program, rendered at the size asked for. GUI thread.

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

namespace icons {

// The application picture on a 256 × 256 view box.
extern const char APP_SVG[];
// Drawn over the picture's bottom-right corner while someone views this screen.
extern const char BUSY_BADGE[];
// Sizes the application icon holds.
inline constexpr int APP_ICON_SIZES[] = {16, 22, 24, 32, 48, 64, 128, 256};

// The picture's vector text, with the busy badge before its closing tag when `busy`.
QString app_svg(bool busy = false);
QIcon app_icon(bool busy = false);
// The picture without badge, `size` pixels square.
QPixmap app_pixmap(int size);

// Every glyph name, in the table's order.
QStringList glyph_names();
// The named glyph in `color`, `size` pixels square. A name not in the table is a programming
// error: it asserts, and gives an empty icon in a release build.
QIcon glyph(const QString& name, const QString& color = QStringLiteral("#334155"), int size = 32);

} // namespace icons
