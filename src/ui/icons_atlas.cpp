// Icons from pictures rendered at build time (where Qt Svg is not built): the rendered size
// closest above the one asked for, scaled down smoothly; glyphs are rendered white and take
// their colour here, which gives the same pixels as drawing them in that colour.

#include "ui/icons.h"
#include "ui/icons_draw.h"

#include <QColor>
#include <QPainter>

// The resources sit in a static library: nothing would pull them into the program without a
// reference. Outside any namespace, as Qt's macro wants.
static void load_atlas() {
    Q_INIT_RESOURCE(icons);
}

namespace icons {

QString atlas_path(const QString& stem, int size) {
    return QStringLiteral(":/icons/%1-%2.png").arg(stem).arg(size);
}

namespace {

QPixmap from_atlas(const QString& stem, int size) {
    static const bool loaded = (load_atlas(), true);
    (void)loaded;
    int source = ATLAS_SIZES[std::size(ATLAS_SIZES) - 1];
    for (int candidate : ATLAS_SIZES) {
        if (candidate >= size) {
            source = candidate;
            break;
        }
    }
    QPixmap picture(atlas_path(stem, source));
    if (picture.isNull()) {
        QPixmap empty(size, size);
        empty.fill(Qt::transparent);
        return empty;
    }
    if (source != size)
        picture = picture.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return picture;
}

} // namespace

QPixmap draw_app(bool busy, int size) {
    return from_atlas(busy ? QStringLiteral("app-busy") : QStringLiteral("app"), size);
}

QPixmap draw_glyph(const QString& name, const QString& color, int size) {
    QPixmap picture = from_atlas(QStringLiteral("glyph-") + name, size);
    QPainter painter(&picture);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(picture.rect(), QColor(color));
    return picture;
}

} // namespace icons
