// Renders every picture of ui/icons.h with the host's Qt Svg into PNG files and a Qt resource
// file listing them, for the Windows build, which has no Qt Svg of its own:
// vurn-icon-atlas OUTDIR
#include "ui/icons.h"
#include "ui/icons_draw.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPixmap>

#include <cstdio>

namespace icons {
// The resource names the Windows build looks up (ui/icons_atlas.cpp).
QString atlas_path(const QString& stem, int size) {
    return QStringLiteral(":/icons/%1-%2.png").arg(stem).arg(size);
}
} // namespace icons

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: vurn-icon-atlas OUTDIR\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(out.filePath(QStringLiteral("icons"))))
        return 1;
    QString qrc = QStringLiteral("<RCC>\n<qresource prefix=\"/\">\n");
    auto save = [&](const QPixmap& picture, const QString& stem, int size) {
        const QString name = icons::atlas_path(stem, size).mid(2); // without ":/"
        if (picture.width() != size || !picture.save(out.filePath(name), "PNG")) {
            std::fprintf(stderr, "vurn-icon-atlas: cannot write %s\n", qPrintable(name));
            std::exit(1);
        }
        qrc += QStringLiteral("<file>%1</file>\n").arg(name);
    };
    for (int size : icons::ATLAS_SIZES) {
        save(icons::draw_app(false, size), QStringLiteral("app"), size);
        save(icons::draw_app(true, size), QStringLiteral("app-busy"), size);
        for (const QString& name : icons::glyph_names())
            save(icons::draw_glyph(name, QStringLiteral("#ffffff"), size),
                 QStringLiteral("glyph-") + name, size);
    }
    qrc += QStringLiteral("</qresource>\n</RCC>\n");
    QFile file(out.filePath(QStringLiteral("icons.qrc")));
    if (!file.open(QIODevice::WriteOnly) || file.write(qrc.toUtf8()) < 0)
        return 1;
    return 0;
}
