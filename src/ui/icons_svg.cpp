// Icons rendered from their vector text with Qt Svg, at the size asked for.

#include "ui/icons.h"
#include "ui/icons_draw.h"

#include <QPainter>
#include <QSvgRenderer>

namespace icons {

namespace {

QPixmap render(const QByteArray& svg, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(svg);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, size, size));
    return pixmap;
}

} // namespace

QPixmap draw_app(bool busy, int size) {
    return render(app_svg(busy).toUtf8(), size);
}

QPixmap draw_glyph(const QString& name, const QString& color, int size) {
    return render(glyph_svg(name, color), size);
}

} // namespace icons
