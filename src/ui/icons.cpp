/*
 * Holds the application picture and the line glyphs as vector text and turns them into icons. The
 * icon functions choose a drawing and a size, and leave the pixels to draw_app and draw_glyph of
 * icons_draw.h. The implementation built on Qt Svg comes back here for its text, through app_svg
 * and glyph_svg. Nothing is cached here: a call asks for its pictures anew.
 */
#include "ui/icons.h"

#include "ui/icons_draw.h"

#include <utility>

namespace icons {

// Shapes paint in document order: the gradient square, a white sheen that fades out at half
// height, then the white lines. The square spans 8 to 248, which leaves 8 units free on each side.
// The fills find their gradients by id, so an id and its url(#...) must change together.
const char APP_SVG[] = R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 256 256">
<defs>
<linearGradient id="bg" x1="0" y1="0" x2="1" y2="1">
<stop offset="0" stop-color="#4F46E5"/><stop offset="1" stop-color="#06B6D4"/>
</linearGradient>
<linearGradient id="sheen" x1="0" y1="0" x2="0" y2="1">
<stop offset="0" stop-color="#FFFFFF" stop-opacity="0.25"/>
<stop offset="0.5" stop-color="#FFFFFF" stop-opacity="0"/>
</linearGradient>
</defs>
<rect x="8" y="8" width="240" height="240" rx="62" ry="62" fill="url(#bg)"/>
<rect x="8" y="8" width="240" height="240" rx="62" ry="62" fill="url(#sheen)"/>
<g fill="none" stroke="#FFFFFF" stroke-linecap="round" stroke-linejoin="round">
<path d="M62 70 L104 186 L146 70" stroke-width="18"/>
<path d="M150 92 Q178 68 206 92 Q178 116 150 92 Z" stroke-width="8"/>
<path d="M160 150 A42 42 0 0 1 202 192" stroke-width="10" stroke-opacity="0.9"/>
<path d="M164 178 A18 18 0 0 1 182 196" stroke-width="10" stroke-opacity="0.7"/>
</g>
<circle cx="178" cy="92" r="9" fill="#FFFFFF"/>
</svg>
)svg";

// A bare group without an svg element of its own, so it works only inside the picture and in its
// coordinates. Half of the outline lies outside the circle: 196 + 52 + 6 = 254, just within the
// 256 of the view box.
const char BUSY_BADGE[] = R"svg(<g>
<circle cx="196" cy="196" r="52" fill="#16a34a" stroke="#FFFFFF" stroke-width="12"/>
<path d="M180 212 L212 180" fill="none" stroke="#FFFFFF" stroke-width="10" stroke-linecap="round"/>
<circle cx="178" cy="214" r="8" fill="#FFFFFF"/>
<circle cx="214" cy="178" r="8" fill="#FFFFFF"/>
</g>
)svg";

namespace {

// Shapes on the 24 × 24 grid; the wrapper gives them no fill, the stroke and round ends.
const std::pair<const char*, const char*> GLYPHS[] = {
    {"user",
     R"(<circle cx="12" cy="8" r="4"/><path d="M4 21v-1a6 6 0 0 1 6-6h4a6 6 0 0 1 6 6v1"/>)"},
    {"web", R"(<circle cx="12" cy="12" r="9"/><path d="M3 12h18"/>)"
            R"(<path d="M12 3a14 14 0 0 1 0 18a14 14 0 0 1 0-18"/>)"},
    {"logout", R"(<path d="M14 4h-8a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h8"/><path d="M10 12h11"/>)"
               R"(<path d="M17 8l4 4l-4 4"/>)"},
    // Eight teeth round a hub.
    {"settings",
     R"(<circle cx="12" cy="12" r="3"/>)"
     R"(<path d="M18.6 9.5L21.4 10.1L21.4 13.9L18.6 14.5L18.4 14.9L20 17.3L17.3 20L14.9 18.4)"
     R"(L14.5 18.6L13.9 21.4L10.1 21.4L9.5 18.6L9.1 18.4L6.7 20L4 17.3L5.6 14.9L5.4 14.5)"
     R"(L2.6 13.9L2.6 10.1L5.4 9.5L5.6 9.1L4 6.7L6.7 4L9.1 5.6L9.5 5.4L10.1 2.6L13.9 2.6)"
     R"(L14.5 5.4L14.9 5.6L17.3 4L20 6.7L18.4 9.1Z"/>)"},
    {"key", R"(<circle cx="7.5" cy="15.5" r="4.5"/><path d="M10.7 12.3L20 3"/>)"
            R"(<path d="M16 7l3 3M14 9l2 2"/>)"},
    {"info", R"(<circle cx="12" cy="12" r="9"/><path d="M12 11v6"/><path d="M12 7.5v.01"/>)"},
    {"copy", R"(<rect x="8" y="8" width="12" height="12" rx="2"/>)"
             R"(<path d="M16 8V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h2"/>)"},
    {"monitor", R"(<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M12 16v4M8 20h8"/>)"},
    {"history", R"(<path d="M3 12a9 9 0 1 0 3-6.7"/><path d="M3 4v5h5"/><path d="M12 7v5l3 3"/>)"},
    {"trash", R"(<path d="M4 7h16"/><path d="M10 11v6M14 11v6"/>)"
              R"(<path d="M6 7l1 13a1 1 0 0 0 1 1h8a1 1 0 0 0 1-1l1-13"/><path d="M9 7V4h6v3"/>)"},
    {"speed", R"(<path d="M4 18a9 9 0 1 1 16 0"/><path d="M12 15l4-6"/>)"
              R"(<circle cx="12" cy="15" r="1"/>)"},
    {"clipboard", R"(<rect x="5" y="5" width="14" height="16" rx="2"/>)"
                  R"(<rect x="9" y="3" width="6" height="4" rx="1"/>)"},
    {"refresh", R"(<path d="M20 12a8 8 0 1 1-2.3-5.7"/><path d="M20 4v5h-5"/>)"},
    {"file_up", R"(<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/>)"
                R"(<path d="M14 3v5h5"/><path d="M12 18v-7M9 14l3-3l3 3"/>)"},
    {"file_down", R"(<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/>)"
                  R"(<path d="M14 3v5h5"/><path d="M12 11v7M9 15l3 3l3-3"/>)"},
    {"fullscreen", R"(<path d="M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5"/>)"},
    {"disconnect", R"(<circle cx="12" cy="12" r="9"/><path d="M9 9l6 6M15 9l-6 6"/>)"},
    {"folder", R"(<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5)"
               R"(a2 2 0 0 1-2-2z"/>)"},
    {"start", R"(<path d="M12 3v9"/><path d="M6.3 6.3a8 8 0 1 0 11.4 0"/>)"},
    {"quit", R"(<path d="M10 4h8a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-8"/><path d="M14 12H3"/>)"
             R"(<path d="M7 8l-4 4l4 4"/>)"},
};

} // namespace

// SVG paints later elements over earlier ones, so a badge put before the last closing tag lands on
// top of the whole picture.
QString app_svg(bool busy) {
    QString svg = QString::fromUtf8(APP_SVG);
    if (busy)
        svg.insert(svg.lastIndexOf(QLatin1String("</svg>")), QString::fromUtf8(BUSY_BADGE));
    return svg;
}

QIcon app_icon(bool busy) {
    QIcon icon;
    // One pixmap for each listed size lets QIcon pick a near one instead of scaling a single
    // picture for every use.
    for (int size : APP_ICON_SIZES)
        icon.addPixmap(draw_app(busy, size));
    return icon;
}

QPixmap app_pixmap(int size) {
    return draw_app(false, size);
}

QByteArray glyph_svg(const QString& name, const QString& color) {
    for (const auto& [known, shapes] : GLYPHS) {
        if (name != QLatin1String(known))
            continue;
        // Starting from a QByteArray makes each + append, which plain literals cannot do. The
        // stroke is 2 units on the 24 grid: 2 pixels at size 24, 4 at size 48. The colour goes
        // into the attribute as it stands, so it must be one SVG understands, such as "#334155".
        return QByteArray(
                   R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" )") +
               "stroke=\"" + color.toLatin1() +
               R"(" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">)" + shapes +
               "</svg>";
    }
    return {};
}

// Read from the table itself, so a glyph added there shows up here without a second list to keep.
QStringList glyph_names() {
    QStringList names;
    for (const auto& [name, shapes] : GLYPHS)
        names << QString::fromLatin1(name);
    return names;
}

// The name is looked up before drawing because draw_glyph expects one from the table. The icon
// holds a single pixmap of `size` pixels, so a caller on a dense screen has to ask for more, as
// TransferRow does.
QIcon glyph(const QString& name, const QString& color, int size) {
    for (const auto& [known, shapes] : GLYPHS) {
        if (name == QLatin1String(known))
            return QIcon(draw_glyph(name, color, size));
    }
    Q_ASSERT_X(false, "icons::glyph", qPrintable(QStringLiteral("unknown glyph ") + name));
    return {};
}

} // namespace icons
