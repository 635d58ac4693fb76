/*
 * Renders pictures at device resolution and tags them with the matching ratio, so layouts still
 * see the logical size.
 */
#include "ui/sharp.h"

#include "ui/icons.h"

#include <QGuiApplication>

#include <cmath>

namespace sharp {

QPixmap pixmap(int size, const std::function<QPixmap(int pixels)>& render) {
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    // Rounded up to whole pixels: 18 at ratio 1.25 gives 23, tagged 23/18, which is still 18
    // logical pixels.
    const int pixels = static_cast<int>(std::ceil(size * ratio));
    QPixmap drawn = render(pixels);
    drawn.setDevicePixelRatio(static_cast<qreal>(pixels) / size);
    return drawn;
}

QPixmap glyph_pixmap(const QString& name, const QString& colour, int size) {
    return pixmap(size, [&](int pixels) {
        return icons::glyph(name, colour, pixels).pixmap(QSize(pixels, pixels), 1.0);
    });
}

QIcon glyph(const QString& name, const QString& colour, int size) {
    return QIcon(glyph_pixmap(name, colour, size));
}

} // namespace sharp
