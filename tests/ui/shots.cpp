// vurn-shots: renders the program's windows and art into PNG files, in the light and the dark
// token set, so that a person can look at them (and the README shows the program's own). Run it
// under an X server; QT_SCALE_FACTOR=2 gives the 200 % pictures.
//
//     vurn-shots OUTDIR

#include "shots.h"

#include "shell/application.h"
#include "ui/icons.h"
#include "ui/theme.h"

#include <QDir>
#include <QPainter>
#include <QStyle>
#include <QStyleFactory>

#include <cstdio>

namespace shots {

void use_scheme(bool dark) {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette = QApplication::style()->standardPalette();
    if (dark) {
        palette.setColor(QPalette::Window, QColor(0x0f, 0x13, 0x20));
        palette.setColor(QPalette::WindowText, QColor(0xe5, 0xe9, 0xf7));
        palette.setColor(QPalette::Base, QColor(0x11, 0x16, 0x25));
        palette.setColor(QPalette::Text, QColor(0xe5, 0xe9, 0xf7));
        palette.setColor(QPalette::Button, QColor(0x17, 0x1c, 0x2e));
        palette.setColor(QPalette::ButtonText, QColor(0xe5, 0xe9, 0xf7));
    }
    QApplication::setPalette(palette);
    qApp->setStyleSheet(theme::stylesheet());
}

// Every glyph in the glyph colour at 16, 24 and 48 pixels, and the application picture with and
// without its badge.
QImage art_sheet() {
    const QStringList names = icons::glyph_names();
    const int cell = 64;
    QImage sheet(cell * 6, cell * (static_cast<int>(names.size()) + 1), QImage::Format_ARGB32);
    sheet.fill(QColor(theme::token(QStringLiteral("bg"))));
    QPainter p(&sheet);
    p.drawPixmap(0, 0, icons::app_pixmap(cell));
    p.drawPixmap(cell, 0, icons::app_icon(true).pixmap(cell, cell));
    p.drawPixmap(cell * 2 + 16, 16, icons::app_icon(false).pixmap(32, 32));
    p.drawPixmap(cell * 3 + 24, 24, icons::app_icon(true).pixmap(16, 16));
    for (int i = 0; i < names.size(); ++i) {
        const int y = cell * (i + 1);
        const QString colour = theme::token(QStringLiteral("glyph"));
        p.drawPixmap(4, y + 24, icons::glyph(names[i], colour, 16).pixmap(16, 16));
        p.drawPixmap(28, y + 20, icons::glyph(names[i], colour, 24).pixmap(24, 24));
        p.drawPixmap(60, y + 8, icons::glyph(names[i], colour, 48).pixmap(48, 48));
        p.setPen(QColor(theme::token(QStringLiteral("text"))));
        p.drawText(QRect(120, y, cell * 4, cell), Qt::AlignVCenter, names[i]);
    }
    return sheet;
}

} // namespace shots

int main(int argc, char** argv) {
    Application application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: vurn-shots OUTDIR\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.path());
    int failures = 0;
    for (const bool dark : {false, true}) {
        shots::use_scheme(dark);
        const QString scheme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        for (const shots::Shot& shot : shots::all()) {
            const QImage image = shot.make();
            const QString path = out.filePath(shot.name + QLatin1Char('-') + scheme + ".png");
            if (image.isNull() || !image.save(path)) {
                std::fprintf(stderr, "vurn-shots: %s failed\n", qPrintable(path));
                ++failures;
            } else {
                std::printf("%s\n", qPrintable(path));
            }
        }
    }
    return failures == 0 ? 0 : 1;
}
