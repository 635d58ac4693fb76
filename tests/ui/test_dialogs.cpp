// The session dialogs, the settings and the About dialog, used as a person uses them: click, type,
// press keys, then read the outcome and what is shown.

#include "app/appenv.h"
#include "app/autostart.h"
#include "app/i18n.h"
#include "service/api.h"
#include "service/device.h"
#include "ui/about_dialog.h"
#include "ui/dialogs.h"
#include "ui/settings_dialog.h"

#include "support/test_support.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

using i18n::tr;
using testing_support::wait_for;

namespace {

// Settings and the autostart entry go to a private folder for the whole process, set before
// anything opens the settings store (Qt fixes its folder at the first use).
struct PrivateConfig {
    // The folder is created before the constructor body reads its path, because members are
    // initialised first. It is removed again when this object is destroyed at process exit.
    QTemporaryDir dir;
    PrivateConfig() { qputenv("XDG_CONFIG_HOME", dir.path().toUtf8()); }
};
// A namespace-scope object, so its constructor runs during static initialisation, ahead of the
// globals defined further down and of the test bodies. Moving the qputenv into a fixture could
// come too late, after the store has picked its folder.
const PrivateConfig g_config;

// Looks a control up by type and by the name a screen reader would announce, at any depth under
// `root`. The match is exact and the first hit wins. The result is null when nothing fits, so
// callers check it before use.
template <class W> W* named(QWidget& root, const QString& accessible_name) {
    for (W* w : root.findChildren<W*>())
        if (w->accessibleName() == accessible_name)
            return w;
    return nullptr;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A missing button is
// therefore recorded as a failure with its name, and null is still returned to the caller.
QPushButton* button(QWidget& root, const QString& name) {
    QPushButton* b = named<QPushButton>(root, name);
    EXPECT_NE(b, nullptr) << "no button " << name.toStdString();
    return b;
}

// Compares the entire text, so a hit proves the wording, the filled-in number and the absence of
// escaping together. Null is an ordinary answer here: the countdown test polls with it until a
// line appears.
QLabel* label_with(QWidget& root, const QString& text) {
    for (QLabel* label : root.findChildren<QLabel*>())
        if (label->text() == text)
            return label;
    return nullptr;
}

// Types `text` one character at a time, as the keyboard would (also outside ASCII).
void type(QWidget* field, const QString& text) {
    // toUcs4() joins surrogate pairs, so U+1F600 is sent as one key event carrying two UTF-16
    // units. Walking the QString itself would send two broken halves. The key code is Key_unknown
    // because the field takes the text of the event.
    for (const char32_t c : text.toUcs4())
        QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString::fromUcs4(&c, 1),
                            Qt::NoModifier);
}

// A failed ASSERT in here leaves this helper but not the test that called it. Waiting for exposure
// matters because the focus checks and mouse clicks that follow need a window that is really on
// the screen.
void show(QWidget& window) {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
}

// What a person does to answer: "<Return>" or "<Escape>" on `keys` (the dialog when absent),
// "<close>" the window, "" nothing, else a click on the button of that (untranslated) text.
void press(QDialog& dialog, const char* what, QWidget* keys = nullptr) {
    // `what` is UTF-8 Cyrillic in most rows, hence fromUtf8. The button branch below passes the
    // raw text through tr(), so the rows keep working when the interface runs in another language.
    const QString act = QString::fromUtf8(what);
    if (act == "<Return>" || act == "<Escape>")
        QTest::keyClick(keys ? keys : &dialog, act == "<Return>" ? Qt::Key_Return : Qt::Key_Escape);
    else if (act == "<close>")
        dialog.close();
    else if (!act.isEmpty())
        QTest::mouseClick(button(dialog, tr(what)), Qt::LeftButton);
}

// --- IncomingDialog ------------------------------------------------------------------------

const QJsonObject PEER{{"name", "Офисът на Ана"}, {"code", "123456789"}};

// One answer and its expected effect. `press` is handed to press() and also decides how long the
// dialog's countdown is.
struct Outcome {
    const char* name;
    const char* press; // "": wait for the time to run out
    int result;
    // Absent for a refusal, however it was given. An accepted dialog tells "view" from "control"
    // here, since both finish with the same QDialog result.
    std::optional<QString> choice;
};

class Approval : public testing::TestWithParam<Outcome> {};

TEST_P(Approval, EachAnswerGivesItsOutcome) {
    const Outcome& c = GetParam();
    // A short step everywhere: after an answer the countdown must not go on.
    const bool timing_out = !*c.press;
    // With no answer, 3 steps of 10 ms run out almost at once. With an answer, 1000 such steps
    // give about ten seconds, so the countdown cannot finish the dialog before the click does.
    IncomingDialog dialog(PEER, timing_out ? 3 : 1000, nullptr, 10);
    // Connected before the dialog is shown and answered, so a finish that happens inside press()
    // is counted too.
    QSignalSpy finished(&dialog, &QDialog::finished);
    show(dialog);

    press(dialog, c.press);
    // ASSERT, because the next line indexes the first emission and an empty spy has none.
    ASSERT_TRUE(wait_for([&] { return finished.count() > 0; }));
    EXPECT_EQ(finished[0][0].toInt(), c.result);
    EXPECT_EQ(dialog.choice(), c.choice);
    EXPECT_FALSE(dialog.isVisible());
    if (timing_out) {
        // A tick shows the number and then lowers it, so the tick that shows 0 leaves -1. Starting
        // at 3 the line reads 3, 2, 1, 0 while left() goes 2, 1, 0, -1.
        EXPECT_EQ(dialog.left(), -1);
        EXPECT_NE(
            label_with(dialog, tr("Без отговор връзката се отказва след {n} сек.", {{"n", 0}})),
            nullptr)
            << "the line counted down to 0";
    } else {
        // Reaching -1 would mean the countdown, not the button, had ended the dialog.
        EXPECT_GE(dialog.left(), 0);
    }

    // 60 ms is room for six more 10 ms steps. A timer still running after the answer would lower
    // left() in that time or emit finished a second time, and the two checks below cover both.
    const int left = dialog.left();
    QTest::qWait(60);
    EXPECT_EQ(dialog.left(), left) << "the countdown stopped with the answer";
    EXPECT_EQ(finished.count(), 1);
}

// Enter gives the same outcome as the allow button, full control and not view only. Escape and
// closing the window count as a refusal. The last argument turns `name` into the test's name, so
// it must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Approval,
    testing::Values(Outcome{"refuse", "Откажи", QDialog::Rejected, std::nullopt},
                    Outcome{"view_only", "Само гледане", QDialog::Accepted, QString("view")},
                    Outcome{"allow", "Позволи", QDialog::Accepted, QString("control")},
                    Outcome{"enter_allows", "<Return>", QDialog::Accepted, QString("control")},
                    Outcome{"escape", "<Escape>", QDialog::Rejected, std::nullopt},
                    Outcome{"close", "<close>", QDialog::Rejected, std::nullopt},
                    Outcome{"time_out", "", QDialog::Rejected, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApprovalCountdown, TicksAtOnceThenEveryStepDownToZero) {
    // A slower step than in the other tests: each number has to stay on screen long enough for the
    // polling below to see it, or the comparison of the whole sequence fails.
    IncomingDialog dialog(PEER, 3, nullptr, 100);
    const auto line = [](int n) {
        return tr("Без отговор връзката се отказва след {n} сек.", {{"n", n}});
    };
    // Before any event loop ran: the first tick has shown the full time.
    EXPECT_NE(label_with(dialog, line(3)), nullptr);
    // left() is the next number to be shown, one less than the number on the label.
    EXPECT_EQ(dialog.left(), 2);

    QSignalSpy finished(&dialog, &QDialog::finished);
    show(dialog);
    // Starts with 3 because that line was checked above and may already be replaced by the time
    // polling begins.
    QStringList seen{line(3)};
    // The predicate does the recording as a side effect. It looks at the label before it looks at
    // the spy, so the 0 that appears on the closing tick is noted before the wait ends.
    ASSERT_TRUE(wait_for([&] {
        for (int n = 2; n >= 0; --n)
            if (label_with(dialog, line(n)) && !seen.contains(line(n)))
                seen << line(n);
        return finished.count() > 0;
    }));
    EXPECT_EQ(seen, (QStringList{line(3), line(2), line(1), line(0)}));
    EXPECT_EQ(dialog.left(), -1);
}

TEST(ApprovalCountdown, NoTimeLeftRefusesOnceItRuns) {
    // The edge case of no time at all: the first tick shows 0 and takes left() straight to -1. The
    // spy can only be attached after construction, so a refusal emitted inside the constructor
    // would go unseen and the wait would fail. The refusal has to come after that.
    IncomingDialog dialog(PEER, 0, nullptr, 1000);
    QSignalSpy finished(&dialog, &QDialog::finished);
    dialog.open();
    // Two seconds leave room for one full 1000 ms step, whether the refusal comes with the first
    // pass of the event loop or one step later.
    ASSERT_TRUE(wait_for([&] { return finished.count() > 0; }, std::chrono::seconds(2)));
    EXPECT_EQ(finished[0][0].toInt(), QDialog::Rejected);
    EXPECT_EQ(dialog.left(), -1);
    EXPECT_FALSE(dialog.isVisible());
}

struct PeerCase {
    const char* name;
    QJsonObject peer;
    QString heading; // empty: the unknown-computer text
    // The expected grouping, in threes from the left whatever spacing came in: "987 654321"
    // becomes "987 654 321", and "12345" becomes "123 45" with a short last group. A code sent as
    // a JSON number is grouped like a string.
    QString code;
};

class ApprovalPeer : public testing::TestWithParam<PeerCase> {};

TEST_P(ApprovalPeer, NameAsPlainTextAndCodeInGroups) {
    const PeerCase& c = GetParam();
    // The dialog is not shown in this test; the labels must already be filled by the constructor.
    IncomingDialog dialog(c.peer);
    // A missing name and an empty one lead to the same replacement text, which the rows mark by an
    // empty heading.
    const QString heading = c.heading.isEmpty() ? tr("Непознат компютър") : c.heading;
    QLabel* shown = label_with(dialog, heading);
    ASSERT_NE(shown, nullptr) << "no heading " << heading.toStdString();
    // The peer chooses its own name. With QLabel's default AutoText, "<b>x</b>" would be rendered
    // as a bold x, and the person answering would not see what was really sent.
    EXPECT_EQ(shown->textFormat(), Qt::PlainText);

    // Found by object name and not by text, because the row without a code expects this label to
    // be present and empty.
    QLabel* code = dialog.findChild<QLabel*>(QStringLiteral("Code"));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->text(), c.code);
    // Alignment is a set of flags that can also hold a vertical part, so the horizontal bit is
    // masked out instead of comparing the whole value.
    EXPECT_TRUE(code->alignment() & Qt::AlignHCenter);
    EXPECT_EQ(code->accessibleDescription(), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApprovalPeer,
    testing::Values(PeerCase{"named", PEER, "Офисът на Ана", "123 456 789"},
                    PeerCase{"markup_stays_text",
                             {{"name", "<b>x</b>"}, {"code", "987 654321"}},
                             "<b>x</b>",
                             "987 654 321"},
                    PeerCase{"no_name", {{"code", "12345"}}, "", "123 45"},
                    PeerCase{"empty_name", {{"name", ""}, {"code", 111222333}}, "", "111 222 333"},
                    PeerCase{"nothing", {}, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- PasswordPrompt ------------------------------------------------------------------------

struct PromptCase {
    const char* name;
    QString typed;
    // The box starts unticked, so one click makes it true. The same value then serves as the
    // expected remember().
    bool tick;
    const char* press;
    int result;
};

class Prompt : public testing::TestWithParam<PromptCase> {};

TEST_P(Prompt, GivesTheTypedPasswordAndTheBox) {
    const PromptCase& c = GetParam();
    // The name doubles as a markup sample; here it has no effect on the outcome.
    PasswordPrompt prompt(QStringLiteral("<b>x</b>"));
    QSignalSpy finished(&prompt, &QDialog::finished);
    show(prompt);

    QLineEdit* field = named<QLineEdit>(prompt, tr("Парола"));
    ASSERT_NE(field, nullptr);
    // Asks the window for its own focus child, which stays valid even when the window manager
    // leaves another window active.
    EXPECT_EQ(prompt.focusWidget(), field) << "the field has the focus when it opens";
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    QCheckBox* box = named<QCheckBox>(prompt, tr("Запомни за този код"));
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->isChecked());

    type(field, c.typed);
    // A click toggles, and the box is known to be off at this point. The point lies 4 pixels from
    // the left edge, at mid-height, because the centre of a check box stretched by its layout can
    // fall outside the part that reacts to clicks.
    if (c.tick)
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2));
    // Return and Escape go to the password field, where the focus would be after typing, so the
    // test covers the way from the field to the dialog.
    press(prompt, c.press, field);
    ASSERT_TRUE(wait_for([&] { return finished.count() > 0; }));
    EXPECT_EQ(finished[0][0].toInt(), c.result);
    // Holds for the rejected rows as well: "cancel" still returns "secret" and a ticked box. Code
    // using the prompt therefore has to look at the result before it uses either value.
    EXPECT_EQ(prompt.password(), c.typed);
    EXPECT_EQ(prompt.remember(), c.tick);
}

// An empty password is accepted here, unlike in the dialog that sets one: the prompt passes on
// what was typed without checking it. The first row also shows that spaces and Cyrillic come
// through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, Prompt,
    testing::Values(PromptCase{"ok_remembered", "таен ключ 42", true, "Свържи", QDialog::Accepted},
                    PromptCase{"enter_not_remembered", "secret", false, "<Return>",
                               QDialog::Accepted},
                    PromptCase{"ok_empty", "", false, "Свържи", QDialog::Accepted},
                    PromptCase{"cancel", "secret", true, "Отказ", QDialog::Rejected},
                    PromptCase{"escape", "secret", false, "<Escape>", QDialog::Rejected}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PromptText, TheHostNameIsPlainText) {
    PasswordPrompt prompt(QStringLiteral("<b>x</b>"));
    // Searches for the complete sentence with the raw name in it. If the name had been escaped on
    // the way, no label would match and the lookup would give null.
    QLabel* text = label_with(
        prompt, tr("„{name}“ е с парола за достъп без одобрение.", {{"name", "<b>x</b>"}}));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    EXPECT_TRUE(text->text().contains(QLatin1String("<b>x</b>")));
}

// --- SetPasswordDialog ---------------------------------------------------------------------

struct SetCase {
    const char* name;
    bool has_password;
    QString first;
    QString second;
    const char* press;
    std::optional<int> result; // absent: the dialog stays open
    const char* error;         // the error line's text, "" for none
    // True for the remove button alone. It separates "take the password away" from an empty entry,
    // since password() is empty in that row too.
    bool cleared;
};

class SetPassword : public testing::TestWithParam<SetCase> {};

TEST_P(SetPassword, ChecksOnSave) {
    const SetCase& c = GetParam();
    SetPasswordDialog dialog(c.has_password);
    QSignalSpy finished(&dialog, &QDialog::finished);
    show(dialog);
    QLineEdit* first = named<QLineEdit>(dialog, tr("Нова парола"));
    QLineEdit* second = named<QLineEdit>(dialog, tr("Още веднъж"));
    // Both pointers are used without further checks from here on, so the test stops if either
    // field is missing.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->echoMode(), QLineEdit::Password);
    EXPECT_EQ(second->echoMode(), QLineEdit::Password);
    type(first, c.first);
    type(second, c.second);

    // Keys go to the second field, the last one typed into, so "<Return>" there has to reach the
    // save action.
    press(dialog, c.press, second);
    // Handles pending events once instead of waiting for finished. Several rows expect the dialog
    // to stay open, and a wait for those could end only by timing out.
    QApplication::processEvents();
    if (c.result) {
        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(finished[0][0].toInt(), *c.result);
        // Also checked for the cancelled row, where the typed text is still returned along with
        // Rejected.
        EXPECT_EQ(dialog.password(), c.first);
    } else {
        EXPECT_EQ(finished.count(), 0);
        EXPECT_TRUE(dialog.isVisible());
    }
    EXPECT_EQ(dialog.cleared(), c.cleared);
    // The error label must exist in each row, even those without an error, where its text is
    // simply empty.
    QLabel* error = dialog.findChild<QLabel*>(QStringLiteral("Error"));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(), *c.error ? tr(c.error) : QString());
}

// Kept untranslated, as the other row texts are; the test passes them through tr() when it
// compares.
const char* const SHORT = "Паролата е твърде кратка (поне 8 знака).";
const char* const DIFFER = "Двете пароли не съвпадат.";
// Outside the basic plane: one character, two UTF-16 units.
const QString FACE = QString::fromUcs4(U"\U0001F600");

// Length is checked before equality: "abc" against "xyz" reports the short password. Length counts
// characters, not UTF-16 units, so seven faces (14 units) are too short and eight (16 units) pass.
// The entries are compared as typed, so a trailing space in the second one makes them differ.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetPassword,
    testing::Values(
        SetCase{"seven_matching", false, "1234567", "1234567", "Запази", {}, SHORT, false},
        SetCase{"empty", false, "", "", "Запази", {}, SHORT, false},
        SetCase{"short_and_different", false, "abc", "xyz", "Запази", {}, SHORT, false},
        SetCase{"eight_different", false, "abcdefgh", "abcdefgX", "Запази", {}, DIFFER, false},
        SetCase{"second_longer", false, "abcdefgh", "abcdefgh ", "Запази", {}, DIFFER, false},
        SetCase{"eight_matching", false, "abcdefgh", "abcdefgh", "Запази", QDialog::Accepted, "",
                false},
        SetCase{"enter_saves", false, "парола12", "парола12", "<Return>", QDialog::Accepted, "",
                false},
        SetCase{"seven_wide_characters",
                false,
                FACE.repeated(7),
                FACE.repeated(7),
                "Запази",
                {},
                SHORT,
                false},
        SetCase{"eight_wide_characters", false, FACE.repeated(8), FACE.repeated(8), "Запази",
                QDialog::Accepted, "", false},
        SetCase{"remove", true, "", "", "Махни паролата", QDialog::Accepted, "", true},
        SetCase{"cancel", true, "abcdefgh", "abcdefgh", "Отказ", QDialog::Rejected, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetPasswordRemove, OfferedOnlyWhenAPasswordIsSet) {
    for (const bool has : {false, true}) {
        SetPasswordDialog dialog(has);
        // The lookup also finds hidden children, so without a stored password the button must not
        // exist at all; hiding or disabling it would not pass.
        EXPECT_EQ(named<QPushButton>(dialog, tr("Махни паролата")) != nullptr, has);
    }
}

TEST(SetPasswordRemove, AFixedEntryIsAcceptedAfterAnError) {
    // A refused save must not lock the dialog or leave a stale error that blocks the next attempt;
    // the second save checks the fields afresh.
    SetPasswordDialog dialog(false);
    QSignalSpy finished(&dialog, &QDialog::finished);
    show(dialog);
    QLineEdit* first = named<QLineEdit>(dialog, tr("Нова парола"));
    QLineEdit* second = named<QLineEdit>(dialog, tr("Още веднъж"));
    type(first, "abcdefgh");
    type(second, "abcdefgX");
    QTest::mouseClick(button(dialog, tr("Запази")), Qt::LeftButton);
    // Confirms that the first save was refused, so the single finish counted later belongs to the
    // second save.
    EXPECT_EQ(finished.count(), 0);
    // Removes the final X, leaving "abcdefg"; the typed "h" then makes the two entries equal.
    QTest::keyClick(second, Qt::Key_Backspace);
    type(second, "h");
    QTest::mouseClick(button(dialog, tr("Запази")), Qt::LeftButton);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished[0][0].toInt(), QDialog::Accepted);
    EXPECT_EQ(dialog.password(), QStringLiteral("abcdefgh"));
}

// --- SettingsDialog ------------------------------------------------------------------------

struct Services {
    // Must stay declared before `device`, which is constructed from it; members are initialised in
    // the order of their declaration.
    Api api{QStringLiteral("http://127.0.0.1:9")};
    Device device{api};
    // The starting name that the settings rows build on: one of them types this very name with
    // spaces around it and expects no rename.
    Services() { device.merge_info({{"name", "Старо име"}}); }
};

struct SettingsCase {
    const char* name;
    QString stored_lang;
    bool autostart_before;
    QString shown_lang; // the entry selected when it opens
    // What the user does before pressing the button.
    std::optional<QString> type_name;
    // The state wanted in the end, not a toggle. Absent here, as for the name and the language,
    // means the user leaves the control alone.
    std::optional<bool> tick;
    std::optional<QString> pick_lang;
    const char* press;
    // The names carried by rename_requested, in order; an empty list means the signal must not be
    // emitted.
    QStringList renames;
    bool autostart_after;
    // What the store holds afterwards. It can differ from what was there before even if the user
    // touched nothing: a stored "de" is saved as "auto".
    QString lang_after;
    // A file where the autostart folder belongs, so that the entry cannot be written.
    bool blocked = false;
};

class Settings : public testing::TestWithParam<SettingsCase> {};

TEST_P(Settings, ShowsAndStoresTheChoices) {
    const SettingsCase& c = GetParam();
    Services services;
    // The store and the autostart entry are shared by the whole process, so each case sets both
    // first and does not depend on what an earlier case left behind. This has to happen before the
    // dialog is built, which shows these values when it opens.
    appenv::settings()->setValue("lang", c.stored_lang);
    autostart::set_enabled(c.autostart_before);
    const QString lang_in_use = i18n::lang();
    // Derived from the entry's own path, so the blocked case hits the right folder without
    // spelling it out.
    const QString folder = QFileInfo(autostart::entry_path()).absolutePath();
    if (c.blocked) {
        // Enabling autostart in an earlier case may have created the folder. It has to go before a
        // plain file can take its name.
        QDir(folder).removeRecursively();
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }

    SettingsDialog dialog(services.device);
    QSignalSpy renames(&dialog, &SettingsDialog::rename_requested);
    QSignalSpy finished(&dialog, &QDialog::finished);
    show(dialog);

    QLineEdit* name = named<QLineEdit>(dialog, tr("Име на този компютър"));
    QCheckBox* box = named<QCheckBox>(dialog, tr("Пускай със системата (скрито, в лентата)"));
    QComboBox* lang = named<QComboBox>(dialog, tr("Език (след рестарт)"));
    ASSERT_TRUE(name && box && lang);
    EXPECT_EQ(name->text(), QStringLiteral("Старо име"));
    EXPECT_EQ(box->isChecked(), c.autostart_before);
    EXPECT_EQ(lang->currentText(), c.shown_lang);
    // The three entries are in a fixed order. The two languages are written in their own language
    // and not passed through tr(), so a person can find theirs whatever language is running.
    ASSERT_EQ(lang->count(), 3);
    EXPECT_EQ(lang->itemText(0), tr("Както е системата"));
    EXPECT_EQ(lang->itemText(1), QStringLiteral("Български"));
    EXPECT_EQ(lang->itemText(2), QStringLiteral("English"));

    if (c.type_name) {
        // Clears the field with keys, as a person would, before typing the new name. Typing
        // straight away would only add to the old name.
        name->selectAll();
        QTest::keyClick(name, Qt::Key_Backspace);
        type(name, *c.type_name);
    }
    // Clicking flips the box, so it is clicked only when its state differs from the one wanted.
    if (c.tick && *c.tick != box->isChecked())
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2));
    // Sets the index directly instead of opening the popup. findText() gives -1 for an unknown
    // entry, which would leave nothing selected.
    if (c.pick_lang)
        lang->setCurrentIndex(lang->findText(*c.pick_lang));
    press(dialog, c.press);

    // There is no wait here: the dialog has to finish while the click is being handled.
    ASSERT_EQ(finished.count(), 1);
    // The std::string makes this a comparison of text; two plain char pointers would compare
    // addresses.
    EXPECT_EQ(finished[0][0].toInt(),
              c.press == std::string("Запази") ? QDialog::Accepted : QDialog::Rejected);
    QStringList sent;
    for (const QList<QVariant>& args : renames)
        sent << args[0].toString();
    EXPECT_EQ(sent, c.renames);
    EXPECT_EQ(autostart::is_enabled(), c.autostart_after);
    EXPECT_EQ(appenv::settings()->value("lang").toString(), c.lang_after);
    EXPECT_EQ(i18n::lang(), lang_in_use) << "the language changes only at the next start";
    if (c.blocked) {
        // A failed autostart write does not keep the dialog open, so its message is left on the
        // name field. It must mention the folder, which tells the person where the trouble is.
        EXPECT_TRUE(name->toolTip().contains(folder)) << "the error is the name's tooltip";
        // Takes the blocking file away so that later cases can create the folder again.
        QFile::remove(folder);
    } else {
        EXPECT_EQ(name->toolTip(), QString());
    }
}

// Names are trimmed first and then compared: "  Нов компютър  " is sent as "Нов компютър", while "
// Старо име " equals the current name and "   " is empty, so neither sends anything. Cancel writes
// nothing, although the name, the box and the language were all changed. When the autostart entry
// cannot be written, the language is still stored and the dialog still ends as accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, Settings,
    testing::Values(
        SettingsCase{"save_unchanged", "en", true, "English", {}, {}, {}, "Запази", {}, true, "en"},
        SettingsCase{"unknown_language_shows_auto",
                     "de",
                     false,
                     tr("Както е системата"),
                     {},
                     {},
                     {},
                     "Запази",
                     {},
                     false,
                     "auto"},
        SettingsCase{"new_name_trimmed",
                     "bg",
                     false,
                     "Български",
                     QString("  Нов компютър  "),
                     {},
                     {},
                     "Запази",
                     {"Нов компютър"},
                     false,
                     "bg"},
        SettingsCase{"same_name_after_trim",
                     "auto",
                     false,
                     tr("Както е системата"),
                     QString(" Старо име "),
                     {},
                     {},
                     "Запази",
                     {},
                     false,
                     "auto"},
        SettingsCase{"empty_name",
                     "auto",
                     false,
                     tr("Както е системата"),
                     QString("   "),
                     {},
                     {},
                     "Запази",
                     {},
                     false,
                     "auto"},
        SettingsCase{"start_with_the_system_on",
                     "auto",
                     false,
                     tr("Както е системата"),
                     {},
                     true,
                     {},
                     "Запази",
                     {},
                     true,
                     "auto"},
        SettingsCase{"start_with_the_system_off",
                     "auto",
                     true,
                     tr("Както е системата"),
                     {},
                     false,
                     {},
                     "Запази",
                     {},
                     false,
                     "auto"},
        SettingsCase{"english_stored",
                     "bg",
                     false,
                     "Български",
                     {},
                     {},
                     QString("English"),
                     "Запази",
                     {},
                     false,
                     "en"},
        SettingsCase{"cancel_keeps_everything",
                     "bg",
                     false,
                     "Български",
                     QString("Друго"),
                     true,
                     QString("English"),
                     "Отказ",
                     {},
                     false,
                     "bg"},
        SettingsCase{"autostart_error_still_saves",
                     "bg",
                     false,
                     "Български",
                     {},
                     true,
                     QString("English"),
                     "Запази",
                     {},
                     false,
                     "en",
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- AboutDialog ---------------------------------------------------------------------------

TEST(About, ShowsWhatRunsAndClosesWithoutModality) {
    AboutDialog about;
    EXPECT_FALSE(about.isModal());
    EXPECT_EQ(about.windowTitle(), tr("За {app}", {{"app", appenv::APP_NAME}}));
    // Returns at once instead of running its own event loop, so the test can go on while the
    // window is open.
    about.present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));

    // A line break after each label keeps the search below from matching text that runs across two
    // labels.
    QString all;
    for (QLabel* label : about.findChildren<QLabel*>())
        all += label->text() + '\n';
    EXPECT_TRUE(all.contains(appenv::APP_NAME + ' ' + appenv::APP_VERSION));
    QLabel* small = about.findChild<QLabel*>(QStringLiteral("Small"));
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->text(), tr("Система: {sys} · код на програмата: {code} · сървър: {host}",
                                {{"sys", AboutDialog::system_line()},
                                 {"code", appenv::APP_CODE},
                                 {"host", appenv::service_host(appenv::base_url())}}));
    EXPECT_FALSE(small->text().contains("//")) << "the host without its scheme";
    // The comparison above uses system_line() on both sides, so it would hold for an empty line as
    // well; this check rules that out.
    EXPECT_FALSE(AboutDialog::system_line().trimmed().isEmpty());

    // Closing only hides the window. The object must survive it, because it lives on the stack
    // here and is shown again below.
    QTest::mouseClick(button(about, tr("Затвори")), Qt::LeftButton);
    EXPECT_FALSE(about.isVisible());
    about.present();
    EXPECT_TRUE(about.isVisible()) << "the same window shows again";
}

TEST(About, SaysWhenThePackageManagerBringsUpdates) {
    const QString note =
        tr("Новите версии идват от пакетния мениджър на системата, не от програмата.");
    for (const bool package : {true, false}) {
        AboutDialog about(nullptr, package);
        QStringList texts;
        for (QLabel* label : about.findChildren<QLabel*>())
            texts << label->text();
        // Checked in both directions, and against labels whether visible or not, so the note must
        // be absent when `package` is false. On a failure the message lists the texts that were
        // found.
        EXPECT_EQ(texts.contains(note), package) << texts.join('|').toStdString();
    }
}

// --- What every dialog wears ---------------------------------------------------------------

struct Dressed {
    const char* name;
    // A factory, because a QDialog cannot be copied and gtest copies its parameters. Each run
    // builds a dialog of its own from the services it is given.
    std::function<std::unique_ptr<QDialog>(Services&)> make;
    QString title;
    // A lower bound. The About row uses 0, which any minimum width satisfies.
    int min_width;
};

class EveryDialog : public testing::TestWithParam<Dressed> {};

TEST_P(EveryDialog, HasTheLookIconTitleAndAccessibleControls) {
    // Declared before the dialog so that it is destroyed after it; the settings dialog is built on
    // the device in here.
    Services services;
    const std::unique_ptr<QDialog> dialog = GetParam().make(services);
    EXPECT_EQ(dialog->objectName(), QStringLiteral("Window"));
    EXPECT_FALSE(dialog->windowIcon().isNull());
    EXPECT_EQ(dialog->windowTitle(), GetParam().title);
    EXPECT_GE(dialog->minimumWidth(), GetParam().min_width);
    int controls = 0;
    for (QWidget* w : dialog->findChildren<QWidget*>()) {
        // Buttons (check boxes among them), text fields and combo boxes are the controls a person
        // operates; labels and containers are passed over.
        if (!qobject_cast<QAbstractButton*>(w) && !qobject_cast<QLineEdit*>(w) &&
            !qobject_cast<QComboBox*>(w))
            continue;
        // The editor is a QLineEdit whose parent is the combo box. The name belongs on the combo
        // box, which the loop visits separately.
        if (qobject_cast<QLineEdit*>(w) && qobject_cast<QComboBox*>(w->parentWidget()))
            continue; // a combo box's own editor
        // Counted so that a dialog in which no control is found fails instead of passing without a
        // single check.
        ++controls;
        EXPECT_FALSE(w->accessibleName().isEmpty())
            << w->metaObject()->className() << " without an accessible name";
    }
    EXPECT_GT(controls, 0);
}

// SetPasswordDialog is built with true so that its remove button exists and has its accessible
// name checked too.
INSTANTIATE_TEST_SUITE_P(
    Cases, EveryDialog,
    testing::Values(
        Dressed{"incoming", [](Services&) { return std::make_unique<IncomingDialog>(PEER); },
                tr("{app} — входяща връзка", {{"app", appenv::APP_NAME}}), 420},
        Dressed{"password_prompt",
                [](Services&) { return std::make_unique<PasswordPrompt>("Ана"); },
                tr("{app} — парола", {{"app", appenv::APP_NAME}}), 380},
        Dressed{"set_password", [](Services&) { return std::make_unique<SetPasswordDialog>(true); },
                tr("Достъп без одобрение"), 420},
        Dressed{"settings", [](Services& s) { return std::make_unique<SettingsDialog>(s.device); },
                tr("{app} — настройки", {{"app", appenv::APP_NAME}}), 420},
        Dressed{"about", [](Services&) { return std::make_unique<AboutDialog>(); },
                tr("За {app}", {{"app", appenv::APP_NAME}}), 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApprovalWindow, StaysOnTop) {
    IncomingDialog dialog(PEER);
    // windowFlags() combines many bits, so the hint is masked out; the window does not have to be
    // shown for this.
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
}

} // namespace
