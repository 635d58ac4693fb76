/*
 * Paints a fixed scene into an image of the caller's size, back to front, so later shapes cover
 * earlier ones. The wallpaper and the panel follow w and h, while the editor and the chart have
 * fixed coordinates. The picture must therefore be at least 1780 wide and 870 high to hold both
 * windows, and 914 high for the editor to stay clear of the panel. Nothing in it depends on the
 * clock or on chance; the time in the panel is plain text.
 */
#pragma once
// A desktop worth looking at through the viewer: text in two scripts at several sizes, flat
// colours and a gradient, for the real-picture test and the window pictures.

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QStringList>

namespace ui_testing {

// A desktop as a person has it: a wallpaper, a panel, a text editor with a page of text and a
// window with a chart.
inline QImage sample_desktop(int w, int h) {
    // The pixels are uninitialised here; the gradient fill over the full rectangle is what gives
    // them their first values.
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QLinearGradient sky(0, 0, w, h);
    sky.setColorAt(0, QColor(0x1e, 0x3a, 0x5f));
    sky.setColorAt(1, QColor(0x0f, 0x76, 0x6e));
    p.fillRect(image.rect(), sky);
    p.fillRect(0, h - 44, w, 44, QColor(0x11, 0x18, 0x27));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(18);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRect(16, h - 44, 400, 44), Qt::AlignVCenter,
               QStringLiteral("Меню   Файлове   Поща"));
    // The box ends at w - 216 + 200 = w - 16, which mirrors the 16 pixel margin on the left.
    p.drawText(QRect(w - 216, h - 44, 200, 44), Qt::AlignVCenter | Qt::AlignRight,
               QStringLiteral("14:05"));

    // The editor.
    const QRect editor(140, 90, 1000, 780);
    p.fillRect(editor, QColor(0xfa, 0xfa, 0xf7));
    p.fillRect(editor.x(), editor.y(), editor.width(), 48, QColor(0xe4, 0xe4, 0xe7));
    font.setPixelSize(20);
    font.setBold(true);
    // The painter keeps its own copy of the font, so a change to `font` shows after the next
    // setFont.
    p.setFont(font);
    p.setPen(QColor(0x27, 0x27, 0x2a));
    p.drawText(QRect(editor.x() + 20, editor.y(), 900, 48), Qt::AlignVCenter,
               QStringLiteral("Бележки — отчет.txt"));
    font.setBold(false);
    font.setPixelSize(24);
    p.setFont(font);
    const QStringList page = {
        QStringLiteral("Отчет за третото тримесечие"),
        QString(),
        QStringLiteral("Продажбите растат с 12 % спрямо миналата година."),
        QStringLiteral("Новият склад в Пловдив работи от септември."),
        QStringLiteral("Поръчките по интернет са вече 41 % от всички."),
        QString(),
        QStringLiteral("Следващи стъпки:"),
        QStringLiteral("  1. Обучение на екипа до края на октомври"),
        QStringLiteral("  2. Нова версия на каталога (PDF и уеб)"),
        QStringLiteral("  3. Среща с доставчиците — 12 ноември, 10:30"),
        QString(),
        QStringLiteral("The quick brown fox jumps over the lazy dog."),
        QStringLiteral("Съб 0123456789 ABCDEFGHIJ абвгдежзий"),
    };
    // The y given is the baseline. The 13th line (i = 12) lies at 90 + 100 + 528 = 718, inside the
    // editor, which ends at 870; empty strings leave blank lines.
    for (int i = 0; i < page.size(); ++i)
        p.drawText(editor.x() + 32, editor.y() + 100 + i * 44, page[i]);

    // The chart.
    const QRect chart(1220, 160, 560, 420);
    p.fillRect(chart, QColor(0xff, 0xff, 0xff));
    p.fillRect(chart.x(), chart.y(), chart.width(), 48, QColor(0xe4, 0xe4, 0xe7));
    font.setPixelSize(20);
    p.setFont(font);
    p.setPen(QColor(0x27, 0x27, 0x2a));
    p.drawText(QRect(chart.x() + 20, chart.y(), 500, 48), Qt::AlignVCenter,
               QStringLiteral("Продажби по месеци"));
    const int bars[] = {120, 180, 150, 240, 210, 290, 320};
    const QColor colours[] = {QColor(0x4f, 0x46, 0xe5), QColor(0x06, 0xb6, 0xd4)};
    // Bars grow upwards from y = 579 - 30 = 549. The tallest, 320, starts at 229, just below the
    // title strip that ends at 208. The 7 must match the length of `bars`.
    for (int i = 0; i < 7; ++i)
        p.fillRect(chart.x() + 40 + i * 72, chart.bottom() - 30 - bars[i], 48, bars[i],
                   colours[i % 2]);
    return image;
}

} // namespace ui_testing
