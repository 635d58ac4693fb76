// The look: which token set the desktop's palette selects, that the style sheet paints windows
// with it, and the drawings of the application picture and the glyphs.

#include "ui/icons.h"
#include "ui/theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

QPalette scheme(bool dark) {
    // The style's own palette serves as the light case. The dark one changes just the window and
    // its text colour, so those two roles must be enough for the theme to tell the difference.
    QPalette p = QApplication::style()->standardPalette();
    if (dark) {
        p.setColor(QPalette::Window, QColor("#202020"));
        p.setColor(QPalette::WindowText, QColor("#f0f0f0"));
    }
    return p;
}

// The palette is the program's whole, so each case puts back what it found.
class Theme : public testing::Test {
protected:
    void SetUp() override { saved = QApplication::palette(); }
    void TearDown() override {
        QApplication::setPalette(saved);
        // Without this the style sheet set by a case would go on painting the widgets of later
        // tests, since it belongs to the whole application.
        qApp->setStyleSheet(QString());
    }
    QPalette saved;
};

TEST_F(Theme, ThePaletteChoosesTheTokensAndTheStyleSheetPaintsWithThem) {
    struct Case {
        bool dark;
        const char* bg;
        const char* glyph;
    };
    for (const Case& c : {Case{false, "#f4f6fb", "#334155"}, Case{true, "#0f1320", "#c9d2e6"}}) {
        // The theme calls below take no palette, so the application's has to be set before them.
        QApplication::setPalette(scheme(c.dark));
        EXPECT_EQ(theme::is_dark(), c.dark);
        EXPECT_EQ(theme::token("bg"), c.bg);
        EXPECT_EQ(theme::token("glyph"), c.glyph);
        const QString css = theme::stylesheet();
        EXPECT_FALSE(css.contains(QLatin1Char('@'))) << "a name left unreplaced";
        EXPECT_TRUE(css.contains(c.bg));

        qApp->setStyleSheet(css);
        QWidget window;
        window.setObjectName("Window");
        window.resize(60, 40);
        // Grabbing renders the widget without showing it. The pixel read next is the centre of the
        // 60 by 40 window, away from the edges.
        const QImage shown = window.grab().toImage();
        EXPECT_EQ(shown.pixelColor(30, 20).name(), c.bg) << (c.dark ? "dark" : "light");
    }
}

TEST_F(Theme, BothSetsNameTheSameTokens) {
    EXPECT_EQ(theme::LIGHT.size(), 12);
    for (auto it = theme::LIGHT.begin(); it != theme::LIGHT.end(); ++it) {
        ASSERT_TRUE(theme::DARK.contains(it.key())) << it.key().toStdString();
        // Both values have to parse as colours.
        EXPECT_TRUE(QColor::isValidColorName(it.value()));
        EXPECT_TRUE(QColor::isValidColorName(theme::DARK.value(it.key())));
    }
}

TEST(Icons, TheBusyBadgeChangesOnlyTheBottomRightCorner) {
    const QImage idle = icons::app_icon(false).pixmap(256, 256).toImage();
    const QImage busy = icons::app_icon(true).pixmap(256, 256).toImage();
    ASSERT_EQ(idle.size(), QSize(256, 256));
    ASSERT_EQ(busy.size(), QSize(256, 256));
    int changed_inside = 0;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            const bool differs = idle.pixel(x, y) != busy.pixel(x, y);
            // Everything outside the bottom right square of 118 by 118 pixels must match exactly.
            // The assertion ends the test at the first stray pixel instead of reporting thousands.
            if (x < 138 || y < 138) {
                ASSERT_FALSE(differs) << x << "," << y;
            }
            changed_inside += differs;
        }
    // The square holds 13924 pixels, of which more than 5000 have to differ.
    EXPECT_GT(changed_inside, 100 * 100 / 2) << "the badge covers most of its disc";
    EXPECT_EQ(QColor(busy.pixel(196, 160)).name(), "#16a34a") << "green inside the disc";
    EXPECT_TRUE(icons::app_svg(true).endsWith("</svg>\n"));
    for (int size : icons::APP_ICON_SIZES)
        EXPECT_TRUE(icons::app_icon().availableSizes().contains(QSize(size, size))) << size;
}

struct Ink {
    double total = 0, x = 0, y = 0; // alpha summed, and its centre
};
// Weighs each pixel's position by its alpha, so soft edges count in part. A fully transparent
// image divides zero by zero, and the resulting NaN makes the EXPECT_NEAR checks fail.
Ink ink(const QImage& image) {
    Ink out;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const double a = image.pixelColor(x, y).alphaF();
            out.total += a;
            out.x += a * x;
            out.y += a * y;
        }
    out.x /= out.total;
    out.y /= out.total;
    return out;
}

// Each glyph draws something in the colour asked for, and keeps its shape at another size.
TEST(Icons, EveryGlyphDrawsInItsColourAndScales) {
    const QStringList names = icons::glyph_names();
    EXPECT_EQ(names.size(), 20);
    for (const QString& name : names) {
        const QImage big = icons::glyph(name, "#dc2626", 32).pixmap(32, 32).toImage();
        const QImage small = icons::glyph(name, "#dc2626", 16).pixmap(16, 16).toImage();
        int inked = 0;
        int off_colour = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                const QColor c = big.pixelColor(x, y);
                // Only fully opaque pixels are held to the exact colour; those on smoothed edges
                // are partly transparent, and their colour may be off through rounding.
                if (c.alpha() == 255) {
                    ++inked;
                    off_colour += c.rgb() != QColor("#dc2626").rgb();
                }
            }
        EXPECT_GT(inked, 20) << name.toStdString();
        EXPECT_EQ(off_colour, 0) << name.toStdString();
        // The small one is the big one at half the size: as much ink, in the same place.
        const QImage halved = big.scaled(16, 16, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // Smoothing differs between drawing small and scaling down, so the amount of ink may
        // differ by a fifth and its centre by half a pixel of the 16 pixel image.
        EXPECT_NEAR(ink(small).total / ink(halved).total, 1.0, 0.2) << name.toStdString();
        EXPECT_NEAR(ink(small).x, ink(halved).x, 0.5) << name.toStdString();
        EXPECT_NEAR(ink(small).y, ink(halved).y, 0.5) << name.toStdString();
    }
}

#ifndef QT_NO_DEBUG
// Qt's debug assertions are compiled out under QT_NO_DEBUG, hence the guard. The call runs in a
// child process, which must die with this text on its standard error.
TEST(IconsDeathTest, AGlyphNotInTheTableIsAProgrammingError) {
    EXPECT_DEATH(icons::glyph("no-such-glyph"), "unknown glyph");
}
#endif

} // namespace
