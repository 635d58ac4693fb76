// Key choice, coordinate mapping and the held-key bookkeeping of Input, over a recording
// injector.

#include "host/inputctl.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <ostream>

using inputctl::Button;
using inputctl::Key;

namespace inputctl {
// Checks the free functions choose_key, printable and to_screen against tables of named cases, and
// drives Input with JSON messages whose effects are read back. Input owns its injector, here a
// Recorder, so the Recorder writes to a Log that the test holds and can still inspect. Tests
// compare that log, the calls that would have reached the desktop, with the held keys and buttons
// Input reports. A refused message must throw and leave the log untouched. PrintTo sits in Key's
// namespace because googletest finds it there by argument-dependent lookup and uses it to show a
// mismatching Key in readable form.
inline void PrintTo(const Key& k, std::ostream* out) {
    *out << (k.kind == Key::Named  ? "named "
             : k.kind == Key::Text ? "text "
                                   : "native ")
         << k.value.toStdString() << " " << k.code;
}
} // namespace inputctl

namespace {

constexpr int ESC = 16777216;
constexpr int CTRL = inputctl::MOD_CTRL;
constexpr int SHIFT = inputctl::MOD_SHIFT;
constexpr int ALT = inputctl::MOD_ALT;

// The numeric fields are taken as QJsonValue, not int, so that a case can put a string where a
// number belongs. The action is fixed to "down", and callers overwrite single fields with insert()
// where a table varies one of them.
QJsonObject key_msg(QJsonValue k, const QString& txt, QJsonValue mods, QJsonValue vk) {
    return QJsonObject{{"t", "key"}, {"a", "down"},  {"k", k},
                       {"txt", txt}, {"mods", mods}, {"vk", vk}};
}

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores. A nullopt key means that no rule yields anything to press.
struct ChoiceCase {
    const char* name;
    QJsonObject message;
    std::optional<Key> key;
};

class ChooseKey : public testing::TestWithParam<ChoiceCase> {};

TEST_P(ChooseKey, FirstRuleThatAppliesWins) {
    EXPECT_EQ(inputctl::choose_key(GetParam().message), GetParam().key);
}

// This builder and the two below leave the member their kind does not use at 0 or empty, which is
// the form the expected values in the tables take.
Key named(const char* n) {
    return Key{Key::Named, QString::fromLatin1(n), 0};
}
Key text(const QString& t) {
    return Key{Key::Text, t, 0};
}
Key native(int c) {
    return Key{Key::Native, QString(), c};
}

// The rows pin the order of the rules. Escape carries both text and a native code, yet its name
// wins. With Ctrl the text is a control character, so the letter comes from "k": 67 gives "c", and
// 65 with Shift gives "A". 1057 is a Cyrillic letter, so the same Ctrl text falls through to
// native code 54. With Alt and a "vk" of 0 or "x" there is no native code, and the printable text
// is used after all. The bytes ee 80 80 are UTF-8 for U+E000, a private-use character.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseKey,
    testing::Values(
        ChoiceCase{"escape_by_name_despite_text", key_msg(ESC, "\x1b", 0, 9), named("esc")},
        ChoiceCase{"space_by_name", key_msg(32, " ", 0, 0), named("space")},
        ChoiceCase{"f12_by_name", key_msg(16777275, "", CTRL, 0), named("f12")},
        ChoiceCase{"keypad_enter_is_enter", key_msg(16777221, "\r", 0, 0), named("enter")},
        ChoiceCase{"letter_typed_from_text", key_msg(65, "a", 0, 38), text("a")},
        ChoiceCase{"cyrillic_typed_from_text", key_msg(1046, "ж", 0, 47), text("ж")},
        ChoiceCase{"text_with_shift_only", key_msg(1046, "Ж", SHIFT, 47), text("Ж")},
        ChoiceCase{"ctrl_letter_by_code_lower", key_msg(67, "\x03", CTRL, 54), text("c")},
        ChoiceCase{"ctrl_shift_letter_by_code_upper", key_msg(65, "\x01", CTRL | SHIFT, 38),
                   text("A")},
        ChoiceCase{"ctrl_cyrillic_by_native_code", key_msg(1057, "\x03", CTRL, 54), native(54)},
        ChoiceCase{"alt_text_without_code", key_msg(1046, "ж", ALT, 0), text("ж")},
        ChoiceCase{"non_numeric_vk_skips_to_text", key_msg(1046, "ж", ALT, "x"), text("ж")},
        ChoiceCase{"native_code_alone", key_msg(0, "", 0, 120), native(120)},
        ChoiceCase{"unprintable_text_and_no_code", key_msg(0, "\x7f", 0, 0), std::nullopt},
        ChoiceCase{"nothing_usable", key_msg(16777399, "", 0, 0), std::nullopt},
        ChoiceCase{"private_use_text_is_not_typed", key_msg(0, "\xee\x80\x80", 0, 0),
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// "k" and "mods" are strict where "vk" is lenient: even "65", which reads as a number, raises
// instead of being converted. The plain suite can share the fixture's name because the
// parameterised tests are registered under Cases/ChooseKey.
TEST(ChooseKey, NonNumericKeyOrModsRaise) {
    EXPECT_THROW(inputctl::choose_key(key_msg("65", "a", 0, 0)), std::invalid_argument);
    EXPECT_THROW(inputctl::choose_key(key_msg(65, "a", "2", 0)), std::invalid_argument);
}

struct PrintableCase {
    const char* name;
    QString text;
    bool printable;
};

class Printable : public testing::TestWithParam<PrintableCase> {};

TEST_P(Printable, ExcludesControlFormatPrivateSurrogateUnassignedAndSeparators) {
    EXPECT_EQ(inputctl::printable(GetParam().text), GetParam().printable);
}

// The ordinary space passes although it is a separator, while the no-break space of the same
// Unicode category does not. The emoji is stored in a QString as two surrogates, so it passes only
// if the pair is judged as one code point; half a pair, 0xd800 alone, is rejected.
INSTANTIATE_TEST_SUITE_P(
    Cases, Printable,
    testing::Values(PrintableCase{"letters_and_space", QStringLiteral("a Ж"), true},
                    PrintableCase{"emoji_pair", QStringLiteral("\U0001F600"), true},
                    PrintableCase{"tab", QStringLiteral("\t"), false},
                    PrintableCase{"no_break_space", QStringLiteral("\u00a0"), false},
                    PrintableCase{"zero_width_joiner", QStringLiteral("\u200d"), false},
                    PrintableCase{"line_separator", QStringLiteral("\u2028"), false},
                    PrintableCase{"private_use", QStringLiteral("\ue000"), false},
                    PrintableCase{"lone_surrogate", QString(QChar(0xd800)), false},
                    PrintableCase{"unassigned", QString(QChar(0x0378)), false}),
    [](const auto& info) { return std::string(info.param.name); });

// The monitor is left, top, width and height on the desktop, and the frame is the width and height
// of the streamed picture. x and y are frame pixels and may be fractional; screen is the expected
// desktop pixel.
struct MapCase {
    const char* name;
    capture::Monitor mon;
    std::pair<int, int> frame;
    double x, y;
    std::pair<int, int> screen;
};

class ToScreen : public testing::TestWithParam<MapCase> {};

TEST_P(ToScreen, MapsRoundsAndClamps) {
    const MapCase& c = GetParam();
    EXPECT_EQ(inputctl::to_screen(c.mon, c.frame, c.x, c.y), c.screen);
}

// A coordinate is scaled by monitor size over frame size, rounded, clamped to the monitor and
// shifted by its origin. For the centre case 633.5 * 1920 / 1267 = 960 and 356 * 1080 / 712 = 540.
// At left -1280 with width 1280 the last column is -1, so 1e6 ends there and not at 0, which would
// be the next monitor's first column. Halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4. A
// 0 by 0 frame is treated as 1 by 1, which avoids a division by zero: 0.25 * 100 = 25.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToScreen,
    testing::Values(
        MapCase{"origin_is_top_left", {1920, 0, 1280, 1024}, {1280, 1024}, 0, 0, {1920, 0}},
        MapCase{"fast_preset_centre", {0, 0, 1920, 1080}, {1267, 712}, 633.5, 356, {960, 540}},
        MapCase{"beyond_right_edge_is_last_column",
                {0, 0, 1920, 1080},
                {1920, 1080},
                5000,
                10,
                {1919, 10}},
        MapCase{"negative_left_monitor", {-1280, 0, 1280, 1024}, {1280, 1024}, 10, 20, {-1270, 20}},
        MapCase{"negative_left_never_reaches_first",
                {-1280, 0, 1280, 1024},
                {1280, 1024},
                1e6,
                -50,
                {-1, 0}},
        MapCase{"tie_goes_to_even_down", {0, 0, 100, 100}, {100, 100}, 2.5, 0.5, {2, 0}},
        MapCase{"tie_goes_to_even_up", {0, 0, 100, 100}, {100, 100}, 3.5, 1.5, {4, 2}},
        MapCase{"zero_frame_counts_as_one", {0, 0, 100, 100}, {0, 0}, 0.25, 0, {25, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Remembers what would have been injected.
class Recorder : public inputctl::Injector {
public:
    // Kept apart from the Recorder because the test gives that away in a unique_ptr. Each kind of
    // call has its own list, in order of arrival.
    struct Log {
        std::vector<std::pair<int, int>> moves;
        std::vector<std::pair<Button, bool>> buttons;
        std::vector<std::pair<int, int>> scrolls;
        std::vector<std::pair<Key, bool>> keys;
        // Can be switched on in the middle of a test; it makes releases throw, while presses keep
        // working.
        bool fail_releases = false;
    };
    // Stores only a reference, so the Log must outlive the Input that owns this Recorder.
    explicit Recorder(Log& log) : m_log(log) {}
    void move(int x, int y) override { m_log.moves.emplace_back(x, y); }
    // The call is logged before the throw, so a failed release still counts as attempted.
    void button(Button b, bool down) override {
        m_log.buttons.emplace_back(b, down);
        if (!down && m_log.fail_releases)
            throw std::runtime_error("release failed");
    }
    void scroll(int dx, int dy) override { m_log.scrolls.emplace_back(dx, dy); }
    // Reports a single name, "menu", as missing, to let a test reach the path for keys the
    // injector cannot press.
    bool has_named(const QString& name) override { return name != QLatin1String("menu"); }
    // As in button(), the entry is written first so that failing releases stay visible in the log.
    void key(const Key& k, bool down) override {
        m_log.keys.emplace_back(k, down);
        if (!down && m_log.fail_releases)
            throw std::runtime_error("release failed");
    }

private:
    Log& m_log;
};

class InputBookkeeping : public testing::Test {
protected:
    // Must be declared before input: members are destroyed in reverse order, so the log is still
    // there while the Input and its Recorder go away.
    Recorder::Log log;
    // The 400 by 300 frame covers an 800 by 600 monitor at (100, 50), so a frame pixel (x, y) maps
    // to (100 + 2x, 50 + 2y).
    inputctl::Input input{std::make_unique<Recorder>(log), capture::Monitor{100, 50, 800, 600},
                          std::make_pair(400, 300)};
};

// Without a monitor the fallback is one pixel at the origin, which keeps both sizes non-zero.
// Without a frame size the monitor's own size is taken, so coordinates map one to one.
TEST_F(InputBookkeeping, DefaultsToAOnePixelMonitorAndItsOwnFrame) {
    inputctl::Input bare(std::make_unique<Recorder>(log), std::nullopt, std::nullopt);
    EXPECT_EQ(bare.mon(), (capture::Monitor{0, 0, 1, 1}));
    EXPECT_EQ(bare.frame(), std::make_pair(1, 1));
    inputctl::Input own(std::make_unique<Recorder>(log), capture::Monitor{0, 0, 640, 480},
                        std::nullopt);
    EXPECT_EQ(own.frame(), std::make_pair(640, 480));
}

// With the fixture's factor of 2, (10, 20) becomes (120, 90), (0, 0) becomes (100, 50) and (399,
// 299) becomes (898, 648). The two presses without coordinates add no move, hence three moves from
// five messages. Even the "hover" action moves the pointer. Button value 8 counts as Left, and
// only Right is released, so Left and Middle stay held.
TEST_F(InputBookkeeping, ButtonsMapAndEveryActionMovesFirst) {
    input.mouse_event({{"a", "down"}, {"x", 10.0}, {"y", 20.0}, {"b", 8}});
    input.mouse_event({{"a", "down"}, {"b", 2}});
    input.mouse_event({{"a", "down"}, {"b", 4}});
    input.mouse_event({{"a", "up"}, {"x", 0}, {"y", 0}, {"b", 2}});
    input.mouse_event({{"a", "hover"}, {"x", 399}, {"y", 299}});
    EXPECT_EQ(log.moves, (std::vector<std::pair<int, int>>{{120, 90}, {100, 50}, {898, 648}}));
    EXPECT_EQ(log.buttons, (std::vector<std::pair<Button, bool>>{{Button::Left, true},
                                                                 {Button::Right, true},
                                                                 {Button::Middle, true},
                                                                 {Button::Right, false}}));
    EXPECT_EQ(input.buttons(), (std::set<Button>{Button::Left, Button::Middle}));
}

// The first message has coordinates but no steps and yields just a move; the other two have steps
// but no coordinates and yield just scrolls. A missing axis is passed on as 0.
TEST_F(InputBookkeeping, WheelPassesStepsAndZeroStepsOnlyMove) {
    input.mouse_event({{"a", "wheel"}, {"x", 1}, {"y", 1}, {"dx", 0}, {"dy", 0}});
    input.mouse_event({{"a", "wheel"}, {"dy", -3}});
    input.mouse_event({{"a", "wheel"}, {"dx", 2}});
    EXPECT_EQ(log.moves.size(), 1u);
    EXPECT_EQ(log.scrolls, (std::vector<std::pair<int, int>>{{0, -3}, {2, 0}}));
}

// The final check makes refusal all or nothing: "x" is bad in the first message while "y" is fine,
// and still no move may be injected.
TEST_F(InputBookkeeping, NonNumericFieldsRaise) {
    EXPECT_THROW(input.mouse_event({{"a", "move"}, {"x", "1"}, {"y", 2}}), std::invalid_argument);
    EXPECT_THROW(input.mouse_event({{"a", "down"}, {"b", "left"}}), std::invalid_argument);
    EXPECT_THROW(input.mouse_event({{"a", "wheel"}, {"dy", QJsonArray{}}}), std::invalid_argument);
    EXPECT_THROW(input.key_event(key_msg("a", "a", 0, 0)), std::invalid_argument);
    EXPECT_TRUE(log.moves.empty() && log.buttons.empty() && log.scrolls.empty() &&
                log.keys.empty());
}

// First 160 * 640 / 320 - 640 = -320 and 120 * 480 / 240 = 240. The second call gives no frame
// size, so it must reset to the monitor's 1000 by 1000; with the old 320 by 240 the point would
// land on (500, 500) instead of (160, 120).
TEST_F(InputBookkeeping, SetMonitorRetargetsTheMapping) {
    input.set_monitor(capture::Monitor{-640, 0, 640, 480}, std::make_pair(320, 240));
    input.mouse_event({{"a", "move"}, {"x", 160}, {"y", 120}});
    input.set_monitor(capture::Monitor{0, 0, 1000, 1000});
    input.mouse_event({{"a", "move"}, {"x", 160}, {"y", 120}});
    EXPECT_EQ(log.moves, (std::vector<std::pair<int, int>>{{-320, 240}, {160, 120}}));
}

// The release of "a" has no matching press, yet it is passed on, so a key that is down without
// Input knowing can still be let go.
TEST_F(InputBookkeeping, KeysAreTrackedAndUnknownUpIsStillReleased) {
    input.key_event({{"a", "down"}, {"k", 16777248}, {"txt", ""}, {"mods", 1}, {"vk", 0}});
    input.key_event({{"a", "up"}, {"k", 65}, {"txt", "a"}, {"mods", 0}, {"vk", 0}});
    EXPECT_EQ(input.pressed(), (std::set<Key>{named("shift")}));
    // Stops the test here on a wrong count, since the next line indexes the second entry.
    ASSERT_EQ(log.keys.size(), 2u);
    EXPECT_EQ(log.keys[1], std::make_pair(text("a"), false));
    // A named key the facility lacks is dropped; later rules are not tried.
    input.key_event({{"a", "down"}, {"k", 16777301}, {"txt", "m"}, {"mods", 0}, {"vk", 135}});
    // Still two entries: neither the text "m" nor native code 135 was used in place of the missing
    // named key.
    EXPECT_EQ(log.keys.size(), 2u);
}

// Two keys and one button are held and every release throws. The exception must neither leave
// release_all() nor end it early, and both sets are emptied regardless, so a failed release is not
// remembered as held.
TEST_F(InputBookkeeping, ReleaseAllTriesEveryReleaseAndEmptiesBothSets) {
    input.key_event({{"a", "down"}, {"k", 16777248}, {"mods", 1}});
    input.key_event({{"a", "down"}, {"k", 16777249}, {"mods", 3}});
    input.mouse_event({{"a", "down"}, {"b", 1}});
    log.fail_releases = true;
    input.release_all();
    EXPECT_TRUE(input.pressed().empty());
    EXPECT_TRUE(input.buttons().empty());
    int releases = 0;
    for (const auto& [k, down] : log.keys)
        releases += !down;
    EXPECT_EQ(releases, 2);
    EXPECT_EQ(log.buttons.back(), std::make_pair(Button::Left, false));
}

TEST_F(InputBookkeeping, ClosedInputLetsGoAndRefusesLaterEvents) {
    input.key_event({{"a", "down"}, {"k", 16777248}, {"mods", 1}});
    input.mouse_event({{"a", "down"}, {"b", 1}});
    input.close();
    EXPECT_TRUE(input.pressed().empty());
    EXPECT_TRUE(input.buttons().empty());
    // Taken after close(), so that the releases made by closing are not mistaken for effects of
    // the later events. Those events are ignored quietly; a throw would fail the test.
    const std::size_t keys = log.keys.size(), buttons = log.buttons.size(),
                      moves = log.moves.size();
    input.key_event({{"a", "down"}, {"k", 65}, {"txt", "a"}, {"mods", 0}, {"vk", 0}});
    input.mouse_event({{"a", "down"}, {"x", 1}, {"y", 1}, {"b", 1}});
    EXPECT_EQ(log.keys.size(), keys);
    EXPECT_EQ(log.buttons.size(), buttons);
    EXPECT_EQ(log.moves.size(), moves);
    EXPECT_TRUE(input.pressed().empty());
}

// How a received number becomes a step count: cut toward zero, beyond 1e15 or not a number
// the message is refused; an absent field counts as 0.
struct StepCase {
    const char* name;
    QJsonValue dy; // Undefined: absent
    // Nullopt means that scroll() is not called at all, which differs from a call with 0 steps.
    std::optional<int> scrolled;
    // Defaults to false so that accepted rows can leave it out. When it is true, scrolled is not
    // looked at.
    bool refused = false;
};

class WheelSteps : public testing::TestWithParam<StepCase> {};

TEST_P(WheelSteps, AreReadOrRefuseTheMessage) {
    const StepCase& c = GetParam();
    Recorder::Log log;
    inputctl::Input input(std::make_unique<Recorder>(log), capture::Monitor{0, 0, 100, 100},
                          std::nullopt);
    QJsonObject message{{"a", "wheel"}};
    // Inserting an Undefined value removes the key in Qt, so the "absent" row really sends a
    // message without "dy".
    message.insert("dy", c.dy);
    if (c.refused) {
        EXPECT_THROW(input.mouse_event(message), std::invalid_argument);
        EXPECT_TRUE(log.scrolls.empty());
        return;
    }
    input.mouse_event(message);
    if (c.scrolled)
        EXPECT_EQ(log.scrolls, (std::vector<std::pair<int, int>>{{0, *c.scrolled}}));
    else
        EXPECT_TRUE(log.scrolls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WheelSteps,
    testing::Values(StepCase{"whole", 3, 3}, StepCase{"fraction_cut_toward_zero", 2.9, 2},
                    StepCase{"negative_fraction_cut_toward_zero", -2.9, -2},
                    StepCase{"below_one_is_no_step", 0.5, std::nullopt},
                    StepCase{"at_the_limit_clamped", 1e15, 100},
                    StepCase{"negative_limit_clamped", -1e15, -100},
                    StepCase{"just_past_the_limit", 1e15 + 0.5, std::nullopt, true},
                    StepCase{"negative_just_past_the_limit", -1e15 - 0.5, std::nullopt, true},
                    StepCase{"huge", 1e300, std::nullopt, true},
                    StepCase{"text", "3", std::nullopt, true},
                    StepCase{"boolean", true, std::nullopt, true},
                    StepCase{"null", QJsonValue(QJsonValue::Null), std::nullopt, true},
                    StepCase{"absent", QJsonValue(QJsonValue::Undefined), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// "vk" is a hint: cut toward zero, and anything that is not a non-zero number up to 1e9 is
// no code at all (the message still goes on).
struct CodeCase {
    const char* name;
    QJsonValue vk; // Undefined: absent
    std::optional<Key> key;
};

class NativeCode : public testing::TestWithParam<CodeCase> {};

TEST_P(NativeCode, IsUsedOrIgnored) {
    // Key 0 with empty text gives the other rules nothing to use, so any key that comes out stems
    // from "vk".
    QJsonObject message = key_msg(0, "", 0, 0);
    // Replaces the 0 set above; for the Undefined row it removes the field.
    message.insert("vk", GetParam().vk);
    EXPECT_EQ(inputctl::choose_key(message), GetParam().key);
}

// Negative codes are kept, so -5.5 gives -5, whereas 0.7 cuts to 0 and counts as none. As with
// wheel steps the limit is tested before cutting: 1e9 + 0.5 is dropped, not reduced to 1e9. The
// string "120" is not parsed.
INSTANTIATE_TEST_SUITE_P(
    Cases, NativeCode,
    testing::Values(CodeCase{"whole", 120, native(120)},
                    CodeCase{"fraction_cut_toward_zero", 120.9, native(120)},
                    CodeCase{"negative_fraction", -5.5, native(-5)},
                    CodeCase{"below_one_is_none", 0.7, std::nullopt},
                    CodeCase{"zero_is_none", 0, std::nullopt},
                    CodeCase{"at_the_limit", 1e9, native(1000000000)},
                    CodeCase{"just_past_the_limit", 1e9 + 0.5, std::nullopt},
                    CodeCase{"text", "120", std::nullopt}, CodeCase{"boolean", true, std::nullopt},
                    CodeCase{"null", QJsonValue(QJsonValue::Null), std::nullopt},
                    CodeCase{"absent", QJsonValue(QJsonValue::Undefined), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
