// Renders the application picture (the icon's SVG) into PNG files for the desktop entry:
// render_icon OUTDIR SIZE... writes OUTDIR/SIZE.png for each size. Runs at build time on the
// offscreen platform, without a display.

#include "ui/icons.h"

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>

#include <cstdio>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: render_icon OUTDIR SIZE...\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(out.path()))
        return 1;
    for (int i = 2; i < argc; ++i) {
        const int size = QByteArray(argv[i]).toInt();
        const QString path = out.filePath(QString::number(size) + QStringLiteral(".png"));
        const QPixmap picture = icons::app_pixmap(size);
        if (size <= 0 || picture.width() != size || !picture.save(path, "PNG")) {
            std::fprintf(stderr, "render_icon: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
