// The remote canvas as the user meets it: tiles from the host turned into the picture and its
// repaints, the picture fitted into the widget, and the mouse, wheel, keys and drops turned into
// frame-pixel input, or into nothing while the host has not granted control.

#include "ui/viewer/canvas.h"

#include "bulgarian.h"
#include "tiles.h"

#include "host/inputctl.h"
#include "support/test_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>

using namespace tiles_testing;
using testing_support::wait_for;
using viewer::Canvas;

namespace {

// Counts the canvas's paint events and keeps the region of each.
class Paints : public QObject {
public:
    explicit Paints(QWidget* w) { w->installEventFilter(this); }
    std::vector<QRegion> regions;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint)
            regions.push_back(static_cast<QPaintEvent*>(e)->region());
        return false;
    }
};

// The pending paints of the canvas are done.
void settle() {
    QApplication::processEvents();
    QTest::qWait(30);
    QApplication::processEvents();
}

class CanvasTest : public testing::Test {
protected:
    void SetUp() override {
        canvas.resize(1100, 700);
        canvas.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&canvas));
        settle();
    }

    // A whole picture of one colour; large frames decode off the GUI thread, so wait for them.
    void picture(int w, int h, QRgb colour, const char* format = "png", int fmt = PNG) {
        canvas.apply_tile(header(w, h, 0, 0, w, h, fmt, CLEAR | LAST),
                          encoded(solid(w, h, colour), format));
        ASSERT_TRUE(wait_for([&] { return !canvas.decoding(); }));
        ASSERT_EQ(canvas.image().size(), QSize(w, h));
        settle();
    }

    Canvas canvas;
};

// --- Tiles and repaints ---

struct Malformed {
    const char* name;
    protocol::TileHeader header;
    const char* data; // "png": a good 10 × 10 picture; anything else is sent as it is
    QSize fresh = {}; // a fresh #111 picture of this size, or empty: the picture is unchanged
};

class MalformedTiles : public CanvasTest, public testing::WithParamInterface<Malformed> {};

// A refused or undecodable tile changes nothing on screen and repaints nothing, except that a
// clear flag or a new size still starts a fresh picture; the next good tile paints as usual.
TEST_P(MalformedTiles, LeaveThePictureAsTheRulesSay) {
    const Malformed& c = GetParam();
    canvas.apply_tile(header(100, 50, 0, 0, 100, 50, PNG, CLEAR | LAST),
                      encoded(solid(100, 50, 0xff123456), "png"));
    settle();
    const QImage before = canvas.image().copy();
    Paints paints(&canvas);

    const QByteArray data = QByteArray(c.data) == "png" ? encoded(solid(10, 10, 0xffffffff), "png")
                                                        : QByteArray(c.data);
    canvas.apply_tile(c.header, data);
    settle();
    if (c.fresh.isEmpty()) {
        EXPECT_EQ(canvas.image(), before);
    } else {
        QImage blank(c.fresh, QImage::Format_RGB32);
        blank.fill(viewer::BLANK);
        EXPECT_EQ(canvas.image(), blank);
    }
    EXPECT_TRUE(paints.regions.empty()) << "a dropped last tile schedules no repaint";

    const QSize size = canvas.image().size();
    canvas.apply_tile(header(size.width(), size.height(), 2, 2, 4, 4, PNG, LAST),
                      encoded(solid(4, 4, 0xff00ff00), "png"));
    settle();
    EXPECT_EQ(canvas.image().pixel(3, 3), 0xff00ff00u);
    EXPECT_EQ(paints.regions.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedTiles,
    testing::Values(
        Malformed{"frame_wider_than_8192", header(8193, 50, 0, 0, 10, 10, PNG, CLEAR | LAST),
                  "png"},
        Malformed{"tile_past_the_right_edge", header(100, 50, 91, 0, 10, 10, PNG, LAST), "png"},
        Malformed{"tile_past_the_bottom", header(100, 50, 0, 45, 10, 10, PNG, LAST), "png"},
        Malformed{"format_4", header(100, 50, 0, 0, 10, 10, 4, LAST), "png"},
        Malformed{"undecodable", header(100, 50, 0, 0, 10, 10, JPEG, LAST), "\xff\xd8not a jpeg"},
        Malformed{"png_announced_as_webp", header(100, 50, 0, 0, 10, 10, WEBP, LAST), "png"},
        Malformed{"undecodable_with_the_clear_flag",
                  header(100, 50, 0, 0, 10, 10, PNG, CLEAR | LAST), "broken", QSize(100, 50)},
        Malformed{"undecodable_in_a_new_size", header(64, 32, 0, 0, 10, 10, PNG, LAST), "broken",
                  QSize(64, 32)}),
    [](const auto& info) { return std::string(info.param.name); });

// Tiles before the last one are drawn without a repaint; the last repaints once, where the
// frame changed.
TEST_F(CanvasTest, AFrameOfThreeTilesRepaintsOnceAfterTheThird) {
    picture(1920, 1080, 0xff000000);
    Paints paints(&canvas);
    const QRect tiles[] = {{320, 0, 320, 320}, {640, 0, 320, 320}, {960, 320, 320, 200}};
    for (int i = 0; i < 3; ++i) {
        const QRect& t = tiles[i];
        canvas.apply_tile(
            header(1920, 1080, t.x(), t.y(), t.width(), t.height(), JPEG, i == 2 ? LAST : 0, 2),
            encoded(solid(t.width(), t.height(), 0xffffffff), "jpeg"));
        EXPECT_TRUE(near(canvas.image().pixel(t.center()), 0xffffffff)) << "drawn at once";
        settle();
        EXPECT_EQ(paints.regions.size(), i == 2 ? 1u : 0u) << "after tile " << i + 1;
    }
    // 1920 × 1080 in 1100 × 700: scale 1100 / 1920, top 40.625.
    const double s = 1100.0 / 1920;
    const QRect changed(static_cast<int>(320 * s), static_cast<int>(40.625),
                        static_cast<int>(960 * s) + 1, static_cast<int>(520 * s) + 1);
    ASSERT_EQ(paints.regions.size(), 1u);
    EXPECT_TRUE(QRegion(changed.adjusted(1, 1, -1, -1)).subtracted(paints.regions[0]).isEmpty());
    EXPECT_FALSE(paints.regions[0].contains(QPoint(1000, 600))) << "not the whole canvas";
}

// A whole 1080p tile decodes off the GUI thread; a small tile after it waits its turn, so the
// picture is drawn in the host's order and repainted once.
TEST_F(CanvasTest, ALargeTileDecodesAwayAndLaterTilesKeepTheirOrder) {
    Paints paints(&canvas);
    canvas.apply_tile(header(1920, 1080, 0, 0, 1920, 1080, JPEG, CLEAR),
                      encoded(solid(1920, 1080, 0xff2040d0), "jpeg"));
    canvas.apply_tile(header(1920, 1080, 100, 100, 50, 50, PNG, LAST),
                      encoded(solid(50, 50, 0xffffff00), "png"));
    EXPECT_TRUE(canvas.image().isNull()) << "nothing is drawn before the first tile is decoded";
    EXPECT_TRUE(canvas.decoding());
    ASSERT_TRUE(wait_for([&] { return !canvas.decoding(); }));
    ASSERT_EQ(canvas.image().size(), QSize(1920, 1080));
    EXPECT_EQ(canvas.image().pixel(120, 120), 0xffffff00u) << "the small tile is on top";
    EXPECT_TRUE(near(canvas.image().pixel(1000, 600), 0xff2040d0));
    settle();
    EXPECT_EQ(paints.regions.size(), 1u);

    // Once the decoding is done, small tiles are drawn at once again.
    canvas.apply_tile(header(1920, 1080, 0, 0, 10, 10, PNG, LAST),
                      encoded(solid(10, 10, 0xff00ff00), "png"));
    EXPECT_FALSE(canvas.decoding());
    EXPECT_EQ(canvas.image().pixel(5, 5), 0xff00ff00u);
}

// --- Fitting and mapping ---

struct Fit {
    const char* name;
    QSize frame; // empty: no picture yet
    QRectF fitted;
};

class Fitting : public CanvasTest, public testing::WithParamInterface<Fit> {};

// Scaled to fit, enlarged as well as reduced, and centred.
TEST_P(Fitting, ScalesToFitAndCentres) {
    const Fit& c = GetParam();
    if (!c.frame.isEmpty())
        picture(c.frame.width(), c.frame.height(), 0xff808080);
    const QRectF got = canvas.fitted();
    EXPECT_NEAR(got.x(), c.fitted.x(), 1e-9);
    EXPECT_NEAR(got.y(), c.fitted.y(), 1e-9);
    EXPECT_NEAR(got.width(), c.fitted.width(), 1e-9);
    EXPECT_NEAR(got.height(), c.fitted.height(), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Fitting,
    testing::Values(Fit{"no_picture", {}, {0, 0, 1100, 700}},
                    Fit{"full_hd_reduced", {1920, 1080}, {0, 40.625, 1100, 618.75}},
                    Fit{"small_enlarged", {800, 600}, {550 - 1400.0 / 3, 0, 2800.0 / 3, 700}},
                    Fit{"same_height", {1000, 700}, {50, 0, 1000, 700}},
                    Fit{"tall", {700, 1400}, {375, 0, 350, 700}}),
    [](const auto& info) { return std::string(info.param.name); });

// Widget positions map to frame pixels; the dark margin maps to the nearest edge.
TEST_F(CanvasTest, PositionsMapToFramePixelsClampedOntoThePicture) {
    EXPECT_FALSE(canvas.remote({10, 10}).has_value()) << "no picture, no position";
    picture(1920, 1080, 0xff808080);
    const std::pair<QPointF, QPointF> cases[] = {
        {{0, 0}, {0, 0}},             // the corner, in the margin above the picture
        {{550, 350}, {960, 540}},     // the centre
        {{550, 5}, {960, 0}},         // the top margin
        {{1099.9, 699}, {1919, 1079}} // the far corner, clamped to the last pixel
    };
    for (const auto& [at, frame] : cases) {
        const std::optional<QPointF> got = canvas.remote(at);
        ASSERT_TRUE(got.has_value());
        EXPECT_NEAR(got->x(), frame.x(), 1e-9) << at.x() << "," << at.y();
        EXPECT_NEAR(got->y(), frame.y(), 1e-9) << at.x() << "," << at.y();
    }
}

// --- Input ---

// Everything the canvas sent, one line each.
struct Sent : QObject {
    explicit Sent(Canvas& canvas) {
        const auto point = [](QPointF p) { return QStringLiteral("%1,%2").arg(p.x()).arg(p.y()); };
        QObject::connect(&canvas, &Canvas::mouse_moved, this,
                         [this, point](QPointF at) { lines << "move " + point(at); });
        QObject::connect(&canvas, &Canvas::mouse_button, this,
                         [this, point](bool down, Qt::MouseButton b, QPointF at) {
                             lines << QStringLiteral("%1 %2 ").arg(down ? "down" : "up").arg(b) +
                                          point(at);
                         });
        QObject::connect(&canvas, &Canvas::wheel, this,
                         [this, point](int dx, int dy, std::optional<QPointF> at) {
                             lines << QStringLiteral("wheel %1 %2 ").arg(dx).arg(dy) +
                                          (at ? point(*at) : QStringLiteral("-"));
                         });
        QObject::connect(&canvas, &Canvas::key, this,
                         [this](bool down, int k, const QString& text, int mods, int vk) {
                             lines << QStringLiteral("key %1 %2 '%3' %4 %5")
                                          .arg(down ? "down" : "up")
                                          .arg(k)
                                          .arg(text)
                                          .arg(mods)
                                          .arg(vk);
                         });
    }
    QStringList lines;
};

using Step = std::function<void(Canvas&)>;

Step mouse(QEvent::Type type, QPointF at, Qt::MouseButton button = Qt::LeftButton) {
    return [=](Canvas& c) {
        const Qt::MouseButtons held =
            type == QEvent::MouseButtonRelease || type == QEvent::MouseMove ? Qt::NoButton : button;
        QMouseEvent e(type, at, c.mapToGlobal(at),
                      type == QEvent::MouseMove ? Qt::NoButton : button, held, Qt::NoModifier);
        QApplication::sendEvent(&c, &e);
    };
}
Step move(QPointF at) {
    return mouse(QEvent::MouseMove, at);
}
Step wheel(QPoint delta, QPointF at = {550, 350}) {
    return [=](Canvas& c) {
        QWheelEvent e(at, c.mapToGlobal(at), QPoint(), delta, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(&c, &e);
    };
}
Step key(QEvent::Type type, int k, const QString& text, Qt::KeyboardModifiers mods = {},
         bool repeat = false) {
    return [=](Canvas& c) {
        QKeyEvent e(type, k, mods, 0, 77, 0, text, repeat);
        QApplication::sendEvent(&c, &e);
    };
}
Step focus_out() {
    return [](Canvas& c) {
        QFocusEvent e(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
        QApplication::sendEvent(&c, &e);
    };
}

constexpr auto PRESS = QEvent::MouseButtonPress;
constexpr auto RELEASE = QEvent::MouseButtonRelease;
constexpr auto DOUBLE = QEvent::MouseButtonDblClick;
constexpr auto DOWN = QEvent::KeyPress;
constexpr auto UP = QEvent::KeyRelease;

const QStringList RELEASES = {"key up 16777248 '' 0 0", "key up 16777249 '' 0 0",
                              "key up 16777251 '' 0 0", "key up 16777250 '' 0 0"};

struct Script {
    const char* name;
    bool control;
    std::vector<Step> steps;
    QStringList sent;
};

class Input : public CanvasTest, public testing::WithParamInterface<Script> {};

// Over a 1920 × 1080 picture in the 1100 × 700 canvas: what each piece of input sends.
TEST_P(Input, SendsWhatTheUserDid) {
    const Script& c = GetParam();
    picture(1920, 1080, 0xff808080);
    canvas.set_control(c.control);
    Sent sent(canvas);
    for (const Step& step : c.steps)
        step(canvas);
    QTest::qWait(3 * viewer::MOVE_EVERY_MS); // a pending move has gone by then
    EXPECT_EQ(sent.lines, c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Input,
    testing::Values(
        Script{"a_click_in_the_corner_maps_to_0_0",
               true,
               {mouse(PRESS, {0, 0}), mouse(RELEASE, {0, 0})},
               {"down 1 0,0", "up 1 0,0"}},
        Script{"a_press_right_after_a_move_sends_the_move_first",
               true,
               {move({10, 10}), move({550, 350}), mouse(PRESS, {550, 350}, Qt::RightButton)},
               {"move 960,540", "down 2 960,540"}},
        Script{"a_release_sends_the_pending_move_first",
               true,
               {mouse(PRESS, {0, 0}), move({550, 350}), mouse(RELEASE, {550, 350})},
               {"down 1 0,0", "move 960,540", "up 1 960,540"}},
        Script{"a_double_click_is_down_up_down_up",
               true,
               {mouse(PRESS, {550, 350}), mouse(RELEASE, {550, 350}), mouse(DOUBLE, {550, 350}),
                mouse(RELEASE, {550, 350})},
               {"down 1 960,540", "up 1 960,540", "down 1 960,540", "up 1 960,540"}},
        Script{"a_lone_move_goes_after_the_interval", true, {move({0, 700})}, {"move 0,1079"}},
        Script{"a_wheel_notch_away_from_the_user", true, {wheel({0, 120})}, {"wheel 0 1 960,540"}},
        Script{"a_touchpad_step_smaller_than_a_notch_sends_0",
               true,
               {wheel({0, 60}), wheel({0, 60})},
               {"wheel 0 0 960,540", "wheel 0 0 960,540"}},
        Script{"two_notches_towards_the_user_and_one_left",
               true,
               {wheel({-120, -250}, {0, 0})},
               {"wheel -1 -2 0,0"}},
        Script{"auto_repeat_sends_only_the_first_press_and_the_last_release",
               true,
               {key(DOWN, Qt::Key_A, "a"), key(UP, Qt::Key_A, "a", {}, true),
                key(DOWN, Qt::Key_A, "a", {}, true), key(UP, Qt::Key_A, "a", {}, true),
                key(DOWN, Qt::Key_A, "a", {}, true), key(UP, Qt::Key_A, "a")},
               {"key down 65 'a' 0 77", "key up 65 'a' 0 77"}},
        Script{
            "modifier_bits",
            true,
            {key(DOWN, Qt::Key_B, "b",
                 Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier),
             key(DOWN, Qt::Key_C, "C", Qt::ShiftModifier),
             key(DOWN, Qt::Key_D, "", Qt::ControlModifier | Qt::AltModifier)},
            {QStringLiteral("key down 66 'b' %1 77")
                 .arg(inputctl::MOD_SHIFT | inputctl::MOD_CTRL | inputctl::MOD_ALT |
                      inputctl::MOD_META),
             QStringLiteral("key down 67 'C' %1 77").arg(inputctl::MOD_SHIFT),
             QStringLiteral("key down 68 '' %1 77").arg(inputctl::MOD_CTRL | inputctl::MOD_ALT)}},
        Script{"f11_stays_with_the_window_but_its_release_goes",
               true,
               {key(DOWN, Qt::Key_F11, ""), key(UP, Qt::Key_F11, "")},
               {"key up 16777274 '' 0 77"}},
        Script{"losing_focus_releases_the_four_modifiers", true, {focus_out()}, RELEASES},
        Script{"without_control_nothing_is_sent_but_the_four_releases",
               false,
               {move({550, 350}), mouse(PRESS, {550, 350}), mouse(RELEASE, {550, 350}),
                wheel({0, 120}), key(DOWN, Qt::Key_A, "a"), key(UP, Qt::Key_A, "a"), focus_out()},
               RELEASES}),
    [](const auto& info) { return std::string(info.param.name); });

// A stream of moves leaves at most one message per interval, each with the newest position.
TEST_F(CanvasTest, ContinuousMovesAreCoalescedToTheNewest) {
    picture(1920, 1080, 0xff808080);
    canvas.set_control(true);
    std::optional<QPointF> newest; // the frame position of the last move made
    int sent = 0;
    int stale = 0;
    QObject::connect(&canvas, &Canvas::mouse_moved, [&](QPointF at) {
        ++sent;
        stale += newest && at != *newest;
    });
    QElapsedTimer clock;
    clock.start();
    int made = 0;
    while (clock.elapsed() < 400) {
        const QPointF at(100 + made % 900, 100 + made % 500);
        move(at)(canvas);
        newest = canvas.remote(at);
        ++made;
        QTest::qWait(2);
    }
    const qint64 elapsed = clock.elapsed();
    QTest::qWait(3 * viewer::MOVE_EVERY_MS);
    EXPECT_GT(made, 50);
    EXPECT_GE(sent, 5);
    EXPECT_LE(sent, elapsed / viewer::MOVE_EVERY_MS + 2);
    EXPECT_EQ(stale, 0) << "every message carries the newest position";
}

// Without control a press still takes the keyboard focus; with it, Tab goes to the host too.
TEST_F(CanvasTest, APressTakesTheFocusAndTabBelongsToTheHostUnderControl) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* other = new QLineEdit(&window);
    auto* c = new Canvas(&window);
    layout->addWidget(other);
    layout->addWidget(c, 1);
    window.resize(1100, 700);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    c->apply_tile(header(100, 50, 0, 0, 100, 50, PNG, CLEAR | LAST),
                  encoded(solid(100, 50, 0xff808080), "png"));
    other->setFocus();
    ASSERT_TRUE(wait_for([&] { return other->hasFocus(); }));

    mouse(PRESS, {50, 50})(*c);
    EXPECT_TRUE(c->hasFocus()) << "without control too";
    c->set_control(true);
    Sent sent(*c);
    QTest::keyClick(c, Qt::Key_Tab);
    EXPECT_TRUE(c->hasFocus());
    ASSERT_EQ(sent.lines.size(), 2);
    EXPECT_TRUE(sent.lines[0].startsWith("key down 16777217 '\t' 0"))
        << sent.lines[0].toStdString();
}

// While in control every key is the host's, even one the window has a shortcut for; F11 is
// the window's full-screen toggle whatever the control.
TEST_F(CanvasTest, KeysBeatTheWindowsShortcutsExceptF11) {
    QAction close_tab(&canvas);
    close_tab.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    close_tab.setShortcutContext(Qt::ApplicationShortcut);
    QAction full(&canvas);
    full.setShortcut(QKeySequence(Qt::Key_F11));
    full.setShortcutContext(Qt::ApplicationShortcut);
    canvas.addAction(&close_tab);
    canvas.addAction(&full);
    QSignalSpy closed(&close_tab, &QAction::triggered);
    QSignalSpy toggled(&full, &QAction::triggered);
    picture(1920, 1080, 0xff808080);
    // Shortcuts are looked up from the focus of the active window.
    canvas.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&canvas));
    canvas.setFocus();
    ASSERT_TRUE(wait_for([&] { return canvas.hasFocus(); }));
    Sent sent(canvas);

    for (const bool control : {true, false}) {
        canvas.set_control(control);
        closed.clear();
        toggled.clear();
        sent.lines.clear();
        QTest::keyClick(&canvas, Qt::Key_W, Qt::ControlModifier);
        QTest::keyClick(&canvas, Qt::Key_F11);
        EXPECT_EQ(closed.count(), control ? 0 : 1) << "control " << control;
        EXPECT_EQ(toggled.count(), 1) << "control " << control;
        const QStringList expected = {"key down 16777249 '' 2 0", "key down 87 'w' 2 0",
                                      "key up 87 'w' 2 0", "key up 16777249 '' 0 0",
                                      "key up 16777274 '' 0 0"}; // F11's press stays here
        EXPECT_EQ(sent.lines, control ? expected : QStringList());
    }
}

// --- The host's pointer ---

// The host's pointer is drawn as the arrow at its place; under control it replaces the local
// pointer, which comes back when control ends.
TEST_F(CanvasTest, TheHostPointerIsDrawnAndReplacesTheLocalOneUnderControl) {
    picture(1920, 1080, 0xff808080);
    canvas.set_control(true);
    canvas.set_cursor(960, 540);
    EXPECT_EQ(canvas.cursor().shape(), Qt::BlankCursor);
    settle();
    // The tip lands at (550, 350): dark inside, a white outline on the left edge, grey beside.
    const QImage shown = canvas.grab().toImage();
    EXPECT_LT(qRed(shown.pixel(552, 358)), 60) << "black at 200 of 255";
    EXPECT_GT(qRed(shown.pixel(550, 358)), 160) << "the outline";
    EXPECT_TRUE(near(shown.pixel(545, 358), 0xff808080));
    EXPECT_TRUE(near(shown.pixel(559, 353), 0xff808080)) << "right of the upper edge";

    // It follows the host, the same size on screen, its points cut to whole pixels.
    canvas.set_cursor(0, 0);
    settle();
    const QImage moved = canvas.grab().toImage();
    EXPECT_TRUE(near(moved.pixel(552, 358), 0xff808080)) << "the old arrow is gone";
    EXPECT_LT(qRed(moved.pixel(2, 48)), 60);

    canvas.set_control(false);
    EXPECT_EQ(canvas.cursor().shape(), Qt::ArrowCursor);
}

TEST_F(CanvasTest, WithoutControlTheLocalPointerStays) {
    picture(1920, 1080, 0xffffffff);
    canvas.set_cursor(960, 540);
    EXPECT_NE(canvas.cursor().shape(), Qt::BlankCursor);
}

// --- Painting ---

// The margin is #0b0d14; without a picture the waiting text shows in #94a3b8.
TEST_F(CanvasTest, PaintsTheMarginAndTheWaitingText) {
    const QImage waiting = canvas.grab().toImage();
    EXPECT_EQ(waiting.pixel(5, 5), 0xff0b0d14u);
    int text = 0;
    for (int y = 330; y < 370; ++y)
        for (int x = 450; x < 650; ++x)
            text += near(waiting.pixel(x, y), 0xff94a3b8, 40);
    EXPECT_GT(text, 20) << "the waiting text in the middle";

    picture(1920, 1080, 0xffff0000);
    const QImage shown = canvas.grab().toImage();
    EXPECT_EQ(shown.pixel(5, 5), 0xff0b0d14u) << "above the picture";
    EXPECT_EQ(shown.pixel(5, 695), 0xff0b0d14u) << "below it";
    EXPECT_EQ(shown.pixel(550, 350), 0xffff0000u);
}

struct Scaling {
    const char* name;
    QSize frame;
    bool smooth;
};

class Smoothing : public CanvasTest, public testing::WithParamInterface<Scaling> {};

// One-pixel stripes: smoothing blends them when the picture is reduced; an enlarged picture
// keeps its pixels sharp.
TEST_P(Smoothing, OnlyWhenThePictureIsShownSmaller) {
    const Scaling& c = GetParam();
    QImage stripes(c.frame, QImage::Format_RGB32);
    for (int x = 0; x < c.frame.width(); ++x)
        for (int y = 0; y < c.frame.height(); ++y)
            stripes.setPixel(x, y, x % 2 ? 0xffffffff : 0xff000000);
    canvas.apply_tile(header(c.frame.width(), c.frame.height(), 0, 0, c.frame.width(),
                             c.frame.height(), PNG, CLEAR | LAST),
                      encoded(stripes, "png"));
    ASSERT_TRUE(wait_for([&] { return !canvas.decoding(); }));
    settle();
    const QImage shown = canvas.grab().toImage();
    const QRect inside = canvas.fitted().toAlignedRect().adjusted(4, 4, -4, -4);
    int grey = 0;
    int all = 0;
    for (int y = inside.top(); y < inside.bottom(); y += 7)
        for (int x = inside.left(); x < inside.right(); ++x, ++all)
            grey += qRed(shown.pixel(x, y)) > 40 && qRed(shown.pixel(x, y)) < 215;
    if (c.smooth)
        EXPECT_GT(grey, all * 9 / 10);
    else
        EXPECT_EQ(grey, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Smoothing,
                         testing::Values(Scaling{"reduced", {2200, 1400}, true},
                                         Scaling{"enlarged", {200, 100}, false},
                                         Scaling{"real_size", {1100, 700}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Drops ---

// Files dropped on the picture, only while files can be sent; other links are skipped.
TEST_F(CanvasTest, DropsPassOnTheLocalFilesOnlyWhileFilesAreOn) {
    QSignalSpy dropped(&canvas, &Canvas::files_dropped);
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile("/tmp/a.txt"), QUrl("https://example.org/b"),
                  QUrl::fromLocalFile("/tmp/c d.png")});
    QMimeData web;
    web.setUrls({QUrl("https://example.org/b")});
    const QPoint at(550, 350);

    for (const bool on : {false, true}) {
        canvas.set_accept_files(on);
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&canvas, &enter);
        EXPECT_EQ(enter.isAccepted(), on);
        QDragMoveEvent over(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&canvas, &over);
        EXPECT_EQ(over.isAccepted(), on);
        QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&canvas, &drop);
    }
    ASSERT_EQ(dropped.count(), 1);
    EXPECT_EQ(dropped[0][0].toStringList(), (QStringList{"/tmp/a.txt", "/tmp/c d.png"}));

    QDropEvent only_web(at, Qt::CopyAction, &web, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&canvas, &only_web);
    EXPECT_EQ(dropped.count(), 1) << "no local file, no signal";
}

} // namespace
