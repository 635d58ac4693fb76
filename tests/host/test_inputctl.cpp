// Input injected into windows of this test on its own X server, checked where it arrives.

#include "host/inputctl.h"
#include "host/private_x.h"

#include "support/test_support.h"

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProcess>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWidget>

#include <gtest/gtest.h>

using testing_support::wait_for;

namespace {

// Sends key and mouse messages through an Input with its real injector and observes the result in
// a Qt window on the same display. Events arrive asynchronously, so tests poll with wait_for
// before they look at what the window recorded. Board collects presses, wheel steps and key
// presses, while private_x reports which keys and buttons are held on the server, independently of
// Input's own bookkeeping. Typing works only once the window is active and its line edit has the
// focus, which the Inject fixture establishes before each test.
constexpr int KEY_SHIFT = 16777248;
constexpr int KEY_CTRL = 16777249;
constexpr int KEY_ESC = 16777216;
constexpr int KEY_BACKSPACE = 16777219;

// A window over the whole screen that records what reaches it.
class Board : public QWidget {
public:
    // Without a frame the window's content starts at the screen's origin. The line edit sits at
    // the top and the stretch leaves the area below it to the Board itself, where the tests click
    // and scroll. Key events go to the focused edit and not to this widget, so they are watched
    // through an event filter.
    Board() {
        setWindowFlag(Qt::FramelessWindowHint);
        setGeometry(0, 0, 1280, 720);
        auto* layout = new QVBoxLayout(this);
        edit = new QLineEdit(this);
        layout->addWidget(edit);
        layout->addStretch();
        edit->installEventFilter(this);
    }
    struct Press {
        QPoint global;
        Qt::MouseButton button;
    };
    std::vector<Press> presses;
    std::vector<QPoint> wheels;
    std::vector<std::pair<int, Qt::KeyboardModifiers>> keys;
    // Owned by the Board as its child widget.
    QLineEdit* edit;

protected:
    // Records the global position because the tests compare it with desktop coordinates, not with
    // a place inside the window.
    void mousePressEvent(QMouseEvent* e) override {
        presses.push_back({e->globalPosition().toPoint(), e->button()});
    }
    void wheelEvent(QWheelEvent* e) override { wheels.push_back(e->angleDelta()); }
    // Only observes: the base class returns false, so the line edit still receives the key and its
    // text changes.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::KeyPress) {
            auto* k = static_cast<QKeyEvent*>(e);
            keys.emplace_back(k->key(), k->modifiers());
        }
        return QWidget::eventFilter(o, e);
    }
};

// The defaults describe a key without text, modifiers or native code. In these tests mods is 1 for
// Shift, 2 for Control and 3 for both.
QJsonObject key(const char* action, int k, const QString& txt = {}, int mods = 0, int vk = 0) {
    return QJsonObject{{"t", "key"}, {"a", action},  {"k", k},
                       {"txt", txt}, {"mods", mods}, {"vk", vk}};
}

class Inject : public testing::Test {
protected:
    // The order matters: the focus is set only after the window has become active, and the test
    // waits until the edit really has it, since keys sent earlier could miss the field. A failed
    // ASSERT here keeps the test body from running.
    void SetUp() override {
        ASSERT_FALSE(qEnvironmentVariable("DISPLAY").isEmpty());
        ASSERT_NE(testing_support::private_x, nullptr);
        board.show();
        board.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&board));
        board.edit->setFocus();
        ASSERT_TRUE(wait_for([&] { return board.edit->hasFocus(); }));
    }

    void tap(int k, const QString& txt = {}, int mods = 0, int vk = 0) {
        input.key_event(key("down", k, txt, mods, vk));
        input.key_event(key("up", k, txt, mods, vk));
    }

    // Read from the server, so it also shows a key that Input has forgotten but that is still
    // down.
    static int keys_down() { return testing_support::private_x->keys_down(); }
    static bool button1_down() { return testing_support::private_x->pointer_buttons() & 1; }

    Board board;
    // Declared after board, so it is destroyed first, while the window still exists.
    inputctl::Input input{capture::Monitor{0, 0, 1280, 720}, std::make_pair(1280, 720)};
};

// The frame is half the monitor's size, so x = 10.2 becomes 20.4 and rounds to 20, and y = 200
// becomes 400. On the right monitor the origin is added: 640 + 20 = 660. In the last part x = 900
// would scale to 1800 but is clamped to 639, while y = 300 gives 600.
TEST_F(Inject, ClickLandsOnTheMappedPixelOfEitherMonitor) {
    testing_support::private_x->set_monitors({{0, 0, 640, 720}, {640, 0, 640, 720}});
    // Each monitor streamed at half size: frame pixel (10, 200) is desktop (20, 400) on it.
    for (const capture::Monitor& mon :
         {capture::Monitor{0, 0, 640, 720}, capture::Monitor{640, 0, 640, 720}}) {
        // Emptied for each monitor, so that presses[0] belongs to the click about to be sent.
        board.presses.clear();
        input.set_monitor(mon, std::make_pair(320, 360));
        input.mouse_event({{"a", "down"}, {"x", 10.2}, {"y", 200.0}, {"b", 2}});
        input.mouse_event({{"a", "up"}, {"x", 10.2}, {"y", 200.0}, {"b", 2}});
        ASSERT_TRUE(wait_for([&] { return !board.presses.empty(); })) << "left " << mon.left;
        EXPECT_EQ(board.presses[0].global, QPoint(mon.left + 20, 400));
        EXPECT_EQ(board.presses[0].button, Qt::RightButton);
    }
    // Beyond the frame: the monitor's last pixel, never the neighbour.
    board.presses.clear();
    input.set_monitor(capture::Monitor{0, 0, 640, 720}, std::make_pair(320, 360));
    input.mouse_event({{"a", "down"}, {"x", 900}, {"y", 300}, {"b", 8}});
    input.mouse_event({{"a", "up"}, {"b", 8}});
    ASSERT_TRUE(wait_for([&] { return !board.presses.empty(); }));
    EXPECT_EQ(board.presses[0].global, QPoint(639, 600));
    EXPECT_EQ(board.presses[0].button, Qt::LeftButton);
}

TEST_F(Inject, WheelStepsArriveInBothDirections) {
    // Zero steps only move the pointer. Waiting for it to arrive ensures that the steps below are
    // delivered over the Board, beneath the line edit.
    input.mouse_event({{"a", "wheel"}, {"x", 300}, {"y", 300}, {"dx", 0}, {"dy", 0}});
    ASSERT_TRUE(wait_for([&] { return QCursor::pos() == QPoint(300, 300); }));
    input.mouse_event({{"a", "wheel"}, {"dy", 2}});
    input.mouse_event({{"a", "wheel"}, {"dy", -1}});
    input.mouse_event({{"a", "wheel"}, {"dx", 1}});
    input.mouse_event({{"a", "wheel"}, {"dx", -1}});
    // A "dy" of 2 arrives as two separate events, so the four messages make 2 + 1 + 1 + 1 = 5.
    ASSERT_TRUE(wait_for([&] { return board.wheels.size() >= 5; }));
    // Gives surplus events time to show up; the wait above would already be satisfied by the first
    // five.
    QTest::qWait(100);
    EXPECT_EQ(board.wheels,
              (std::vector<QPoint>{{0, 120}, {0, 120}, {0, -120}, {120, 0}, {-120, 0}}));
}

struct TypingCase {
    const char* name;
    std::vector<QJsonObject> messages;
    QString text;
};

// Uses WithParamInterface because Inject already derives from testing::Test; TestWithParam would
// bring in that base a second time.
class Typing : public Inject, public testing::WithParamInterface<TypingCase> {};

TEST_P(Typing, ReachesTheFocusedField) {
    for (const QJsonObject& m : GetParam().messages)
        input.key_event(m);
    EXPECT_TRUE(wait_for([&] { return board.edit->text() == GetParam().text; }))
        << board.edit->text().toStdString();
}

// In the Cyrillic word Shift is really held while capitals arrive as text, so typing must neither
// lose nor double its effect, and the last letter must come out small after Shift is let go. In
// the last row "abc" is typed and Backspace removes the "c", even though it carries the text "\b".
INSTANTIATE_TEST_SUITE_P(
    Cases, Typing,
    testing::Values(TypingCase{"latin_letters",
                               {key("down", 65, "a"), key("up", 65, "a"), key("down", 66, "b"),
                                key("up", 66, "b")},
                               "ab"},
                    TypingCase{"cyrillic_word_with_shift_held",
                               {key("down", 1046, "ж"), key("up", 1046, "ж"),
                                key("down", KEY_SHIFT, "", 1), key("down", 1046, "Ж", 1),
                                key("up", 1046, "Ж", 1), key("down", 1065, "Щ", 1),
                                key("up", 1065, "Щ", 1), key("up", KEY_SHIFT, "", 0),
                                key("down", 1102, "ю"), key("up", 1102, "ю")},
                               QStringLiteral("жЖЩю")},
                    TypingCase{"capital_with_shift_held",
                               {key("down", KEY_SHIFT, "", 1), key("down", 65, "A", 1),
                                key("up", 65, "A", 1), key("up", KEY_SHIFT)},
                               "A"},
                    TypingCase{"backspace_by_name",
                               {key("down", 65, "a"), key("up", 65, "a"), key("down", 66, "b"),
                                key("up", 66, "b"), key("down", 67, "c"), key("up", 67, "c"),
                                key("down", KEY_BACKSPACE, "\b"), key("up", KEY_BACKSPACE, "\b")},
                               "ab"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Inject, AltGrCharacterOnAGermanKeymap) {
    QProcess xkb;
    xkb.start(QStringLiteral("setxkbmap"), {QStringLiteral("-layout"), QStringLiteral("de")});
    ASSERT_TRUE(xkb.waitForFinished(10000));
    ASSERT_EQ(xkb.exitCode(), 0) << xkb.readAllStandardError().toStdString();
    // Created after the keymap has changed, unlike the fixture's input, which was built before
    // setxkbmap ran.
    inputctl::Input fresh{capture::Monitor{0, 0, 1280, 720}, std::make_pair(1280, 720)};
    fresh.key_event(key("down", 16781571)); // AltGr
    fresh.key_event(key("down", 81, "@"));
    fresh.key_event(key("up", 81, "@"));
    fresh.key_event(key("up", 16781571));
    // A plain letter after AltGr is released shows that the modifier does not linger. On the
    // German layout z and y have swapped places, so a position taken from a US layout would give
    // "y".
    fresh.key_event(key("down", 90, "z"));
    fresh.key_event(key("up", 90, "z"));
    EXPECT_TRUE(wait_for([&] { return board.edit->text() == QStringLiteral("@z"); }))
        << board.edit->text().toStdString();
}

// Had the text been typed instead, the first recorded key would not be Escape.
TEST_F(Inject, EscapeGoesByNameEvenWithItsText) {
    tap(KEY_ESC, QStringLiteral("\x1b"));
    ASSERT_TRUE(wait_for([&] { return !board.keys.empty(); }));
    EXPECT_EQ(board.keys[0].first, Qt::Key_Escape);
    EXPECT_TRUE(board.edit->text().isEmpty());
}

struct ShortcutCase {
    const char* name;
    int k;
    QString txt;
    int vk;
};

class Shortcut : public Inject, public testing::WithParamInterface<ShortcutCase> {};

// Control held, then a letter key whose text is a control character: rule 3 by the Latin code,
// rule 4 by the native keycode for a Cyrillic letter (54 is C on an evdev keymap).
TEST_P(Shortcut, ArrivesAsControlC) {
    input.key_event(key("down", KEY_CTRL, "", 2));
    tap(GetParam().k, GetParam().txt, 2, GetParam().vk);
    input.key_event(key("up", KEY_CTRL));
    // Searches the whole list because the press of Control itself is recorded before the letter.
    ASSERT_TRUE(wait_for([&] {
        for (const auto& [k, mods] : board.keys)
            if (k == Qt::Key_C && mods.testFlag(Qt::ControlModifier))
                return true;
        return false;
    }));
    // The shortcut must not also leave a letter in the field.
    EXPECT_TRUE(board.edit->text().isEmpty());
}

// The first row has no native code, so only the Latin code 67 can produce the C. In the second,
// 1057 is a Cyrillic letter, which leaves the native code as the way to the C key.
INSTANTIATE_TEST_SUITE_P(Cases, Shortcut,
                         testing::Values(ShortcutCase{"latin_by_code", 67, "\x03", 0},
                                         ShortcutCase{"cyrillic_by_native_code", 1057, "\x03", 54}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Inject, ReleaseAllLeavesNoKeyOrButtonDown) {
    input.key_event(key("down", KEY_SHIFT, "", 1));
    input.key_event(key("down", KEY_CTRL, "", 3));
    input.key_event(key("down", 1046, "ж", 0));
    input.mouse_event({{"a", "down"}, {"x", 600}, {"y", 600}, {"b", 1}});
    // Confirms that three keys and the button are down on the server first; otherwise the check
    // for zero below could pass without anything having been pressed.
    ASSERT_TRUE(wait_for([&] { return keys_down() == 3 && button1_down(); }));
    EXPECT_EQ(input.pressed().size(), 3u);
    input.release_all();
    EXPECT_TRUE(input.pressed().empty());
    EXPECT_TRUE(input.buttons().empty());
    // Input's sets are empty as soon as release_all() returns, while the server's state is polled
    // until it follows.
    EXPECT_TRUE(wait_for([&] { return keys_down() == 0 && !button1_down(); }))
        << keys_down() << " keys still down";
}

} // namespace
