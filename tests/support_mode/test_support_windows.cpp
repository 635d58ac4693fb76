// The quick-support windows on their own: what the customer types into the window, what the
// question shows of the invitation and how it is answered, and where the red bar goes and what
// it says. Clicks and keys as a person gives them; signals and what is shown are checked.

#include "ui/support/control_bar.h"
#include "ui/support/support_approval.h"
#include "ui/support/support_window.h"

#include "app/appenv.h"
#include "app/i18n.h"
#include "support/test_support.h"
#include "support_fixture.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using support_fixture::button_named;
using testing_support::wait_for;

namespace {

// The texts are checked in Bulgarian: the language is fixed on first use from a store of the
// test's own.
class SupportWindows : public testing::Test {
protected:
    // The language is fixed once for the whole process. If something had already fixed another
    // one, every text below would differ, so the check stops the test here with one clear failure.
    void SetUp() override {
        appenv::init({QStringLiteral("--support")});
        ASSERT_TRUE(support_fixture::in_bulgarian(tmp.path()));
    }
    QTemporaryDir tmp;
    // Declared after tmp because it uses its path. Here the language is written to the same store
    // that the windows then use.
    testing_support::ScopedEnv config{"XDG_CONFIG_HOME", tmp.path().toUtf8()};
};

// --- The window: a typed invitation code ---------------------------------------------------

struct TypedCase {
    const char* name;
    const char* typed;
    bool enter;        // Enter in the field instead of the button
    const char* joins; // empty: the length message and nothing sent
};

class TypedCode : public SupportWindows, public testing::WithParamInterface<TypedCase> {};

// Sends the text key by key through the field, so whatever the field itself does to input counts
// too, then checks both outcomes: one signal with the cleaned code, or no signal and the length
// message.
TEST_P(TypedCode, OnlyEightLettersAndDigitsJoinInUpperCase) {
    const TypedCase& c = GetParam();
    SupportWindow window;
    // Has to be shown: isVisible() of a child is false as long as its window is hidden, and the
    // token row is checked below.
    window.show();
    QSignalSpy joins(&window, &SupportWindow::join_requested);
    QTest::keyClicks(window.token_field(), QString::fromUtf8(c.typed));
    if (c.enter)
        QTest::keyClick(window.token_field(), Qt::Key_Return);
    else
        QTest::mouseClick(window.join_button(), Qt::LeftButton);

    if (*c.joins) {
        // Stops the test when there is no signal, as the next line reads the first one.
        ASSERT_EQ(joins.count(), 1);
        EXPECT_EQ(joins.at(0).at(0).toString(), QString::fromLatin1(c.joins));
        EXPECT_EQ(window.status_label()->text(), "Свързване с Quorl…");
    } else {
        // Needs no wait: the spy records a signal in this thread at the moment it is sent, so one
        // sent by the click or key would be counted already.
        EXPECT_EQ(joins.count(), 0) << "nothing is sent";
        EXPECT_EQ(window.status_label()->text(), "Кодът на поканата е 8 знака (букви и цифри).");
        EXPECT_TRUE(window.token_row()->isVisible());
    }
}

// Everything except letters and digits is dropped before counting: " Kx4.7 pM93" loses two blanks
// and a dot and becomes KX47PM93. "kx47-pm93x" leaves nine characters and is refused, not cut to
// eight; "----" leaves none.
INSTANTIATE_TEST_SUITE_P(
    Cases, TypedCode,
    testing::Values(TypedCase{"lower_case_with_hyphen", "kx47-pm93", false, "KX47PM93"},
                    TypedCase{"enter_in_the_field", "kx47-pm93", true, "KX47PM93"},
                    TypedCase{"blanks_and_dots", " Kx4.7 pM93", false, "KX47PM93"},
                    TypedCase{"seven", "kx47-pm9", false, ""},
                    TypedCase{"nine", "kx47-pm93x", true, ""},
                    TypedCase{"only_punctuation", "----", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The window: the invitation -----------------------------------------------------------

TEST_F(SupportWindows, AnInvitationNamesTheStaffAsPlainTextAndHidesTheTokenRow) {
    // One window goes through all the states in turn, so each call also has to undo what the one
    // before it showed.
    SupportWindow window;
    window.show();
    window.set_found_token(QStringLiteral("KX47PM93"));
    EXPECT_EQ(window.invite_label()->text(), "Намерена е покана (KX47-PM93) — свързване…");
    EXPECT_FALSE(window.token_row()->isVisible());
    // The field holds the token without the hyphen of the label, even while its row is hidden.
    EXPECT_EQ(window.token_field()->text(), "KX47PM93");

    // Names come from outside the program; both the tags and the "&" have to reach the label
    // unchanged.
    window.set_invite(QJsonObject{{"staff", "<b>x</b>"}, {"org", "Помощ & Ко"}});
    EXPECT_EQ(window.invite_label()->text(), "Покана от <b>x</b> (Помощ & Ко)");
    EXPECT_EQ(window.invite_label()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(window.invite_note()->isVisible());
    EXPECT_FALSE(window.token_row()->isVisible());

    // An invitation that names nobody.
    window.set_invite(QJsonObject{{"message", "—"}});
    // Each missing name has its own substitute, "служител" for the staff member and "Quorl" for
    // the organisation. A message alone does not change that.
    EXPECT_EQ(window.invite_label()->text(), "Покана от служител (Quorl)");

    // A failed join: the service's text, and the row back for typing.
    window.set_invite(std::nullopt, QStringLiteral("Поканата не се намери."));
    // Without an invitation the second argument becomes the label's text, while the note is hidden
    // and the row returns.
    EXPECT_EQ(window.invite_label()->text(), "Поканата не се намери.");
    EXPECT_FALSE(window.invite_note()->isVisible());
    EXPECT_TRUE(window.token_row()->isVisible());
}

TEST_F(SupportWindows, TheCodeShowsInGroupsAndNothingOverlapsAsTextsGrow) {
    SupportWindow window;
    window.show();
    // The placeholder until the service has given a code.
    EXPECT_EQ(window.code_label()->text(), "— — —");
    window.set_code(QStringLiteral("672754120"));
    EXPECT_EQ(window.code_label()->text(), "672 754 120");

    // These calls bring every optional piece onto the screen at once: the failed join shows a long
    // label and the token row, and the received file shows the folder button.
    window.set_found_token(QStringLiteral("KX47PM93"));
    window.set_invite(std::nullopt, QStringLiteral("Поканата не се намери в тази дълга услуга, "
                                                   "която пише много думи на няколко реда."));
    window.set_received(QStringLiteral("/tmp/a.txt"));
    // Lets the layout run with the new texts; the positions read below would otherwise be those
    // from before.
    QApplication::processEvents();
    // Each shown piece keeps its own band, one under the other.
    const QList<QWidget*> order = {window.code_label(),    window.invite_label(),
                                   window.token_row(),     window.status_label(),
                                   window.folder_button(), window.close_button()};
    // Starts at 1 because each piece is compared with the one before it in the list, which
    // therefore has to stay in order from top to bottom.
    for (qsizetype i = 1; i < order.size(); ++i) {
        ASSERT_TRUE(order[i]->isVisible()) << i;
        // bottom() is the last row inside a widget, top + height - 1: a piece at 100 with a height
        // of 20 ends at 119, and the next may start at 120 with no gap.
        EXPECT_GE(order[i]->geometry().top(), order[i - 1]->geometry().bottom()) << i;
    }
    // The growing texts must not take their room from the code, which the customer has to read
    // out.
    EXPECT_GE(window.code_label()->height(), 78);
}

TEST_F(SupportWindows, TheFolderButtonOpensTheLastReceivedFilesFolderAndClosingQuits) {
    SupportWindow window;
    window.show();
    EXPECT_FALSE(window.folder_button()->isVisible());
    QSignalSpy folder(&window, &SupportWindow::folder_requested);
    QSignalSpy quit(&window, &SupportWindow::quit_requested);
    // Two files, so that the test can tell the last one from the first. The signal carries the
    // path of the file itself, not that of its folder.
    window.set_received(QStringLiteral("/tmp/one.txt"));
    window.set_received(QStringLiteral("/tmp/two.txt"));
    ASSERT_TRUE(window.folder_button()->isVisible());
    QTest::mouseClick(window.folder_button(), Qt::LeftButton);
    ASSERT_EQ(folder.count(), 1);
    EXPECT_EQ(folder.at(0).at(0).toString(), "/tmp/two.txt");

    QTest::mouseClick(window.close_button(), Qt::LeftButton);
    // Closing hides the window and asks for the end exactly once; ending the program is left to
    // whoever receives the signal.
    EXPECT_EQ(quit.count(), 1);
    EXPECT_FALSE(window.isVisible());
}

// --- The question -------------------------------------------------------------------------

struct NameCase {
    const char* name;
    QJsonObject peer;
    const char* title;
    const char* message; // empty: no message line
};

class QuestionNames : public SupportWindows, public testing::WithParamInterface<NameCase> {};

// The labels are read without showing the dialog, so they have to be complete after construction.
// A missing message means that no label exists at all, not that it is hidden or empty.
TEST_P(QuestionNames, StaffAndOrganisationOfTheInvitationAsPlainText) {
    const NameCase& c = GetParam();
    SupportApproval dialog(c.peer);
    EXPECT_EQ(dialog.title_label()->text(), QString::fromUtf8(c.title));
    EXPECT_EQ(dialog.title_label()->textFormat(), Qt::PlainText);
    if (*c.message) {
        ASSERT_NE(dialog.message_label(), nullptr);
        EXPECT_EQ(dialog.message_label()->text(), QString::fromUtf8(c.message));
        EXPECT_EQ(dialog.message_label()->textFormat(), Qt::PlainText);
    } else {
        EXPECT_EQ(dialog.message_label(), nullptr);
    }
    const QJsonObject invite = c.peer.value("invite").toObject();
    // Finds the organisation expected in the note from the case itself. A null or absent "invite"
    // turns into an empty object, and the missing "org" then gives "Quorl".
    const QString org = invite.value("org").toString(QStringLiteral("Quorl"));
    EXPECT_TRUE(dialog.note_label()->text().endsWith(org + " пази само кой и кога (дневник)."))
        << dialog.note_label()->text().toStdString();
    EXPECT_EQ(dialog.note_label()->text().count("• "), 4);
}

// The cases go down the order of names: the invitation's staff member, then the name the peer
// gives itself, then "Служител". In the first case "лаптоп" must not appear, because the
// invitation names somebody.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuestionNames,
    testing::Values(NameCase{"invitation_with_markup",
                             {{"name", "лаптоп"},
                              {"invite", QJsonObject{{"staff", "<b>x</b>"},
                                                     {"org", "<i>Помощ</i>"},
                                                     {"message", "<a>"}}}},
                             "<b>x</b> от <i>Помощ</i>",
                             "„<a>“"},
                    NameCase{"no_staff_the_peers_name",
                             {{"name", "Ана"}, {"invite", QJsonObject{}}},
                             "Ана от Quorl",
                             ""},
                    NameCase{"nobody_named", {{"invite", QJsonValue()}}, "Служител от Quorl", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A refusal and a timeout both end as rejected with no choice; only `timed_out`, checked through
// the count, tells them apart.
struct AnswerCase {
    const char* name;
    const char* press; // a button's name, "escape", or empty to let the time run out
    bool accepted;
    const char* choice; // empty: none
    bool timed_out;
};

class QuestionAnswers : public SupportWindows, public testing::WithParamInterface<AnswerCase> {};

TEST_P(QuestionAnswers, ChoiceAndCountTellTheAnswer) {
    const AnswerCase& c = GetParam();
    // Three counts of 40 ms each. The count goes 3, 2, 1, 0 and then below zero, so an unanswered
    // question ends after four steps, about 160 ms; the other cases answer right after the dialog
    // is shown.
    SupportApproval dialog({{"name", "Ана"}}, 3, nullptr, 40);
    dialog.show();
    // Set up before the answer, since a click ends the dialog at once.
    QSignalSpy finished(&dialog, &QDialog::finished);
    if (QString::fromLatin1(c.press) == "escape")
        QTest::keyClick(&dialog, Qt::Key_Escape);
    else if (*c.press)
        QTest::mouseClick(button_named(&dialog, QString::fromUtf8(c.press)), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return finished.count() == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(finished.at(0).at(0).toInt(), c.accepted ? QDialog::Accepted : QDialog::Rejected);
    // No choice and an empty string are treated as equal here, so that refusals can be written as
    // "" in the table.
    EXPECT_EQ(dialog.choice().value_or(QString()), QString::fromLatin1(c.choice));
    // The count falls below zero only when the time has run out; an answer given earlier leaves it
    // at zero or above.
    EXPECT_EQ(dialog.left() < 0, c.timed_out) << dialog.left();
    EXPECT_FALSE(dialog.isVisible());
}

INSTANTIATE_TEST_SUITE_P(Cases, QuestionAnswers,
                         testing::Values(AnswerCase{"allow", "Разреши", true, "control", false},
                                         AnswerCase{"view_only", "Само гледане", true, "view",
                                                    false},
                                         AnswerCase{"refuse", "Откажи", false, "", false},
                                         AnswerCase{"escape", "escape", false, "", false},
                                         AnswerCase{"no_answer", "", false, "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The dialog is never shown, so the count has to start with its construction.
TEST_F(SupportWindows, TheCountdownShowsEverySecondLeftThenRefuses) {
    SupportApproval dialog({{"name", "Ана"}}, 2, nullptr, 100);
    QLabel* countdown = dialog.countdown_label();
    // Starts with the text present before the first step; the loop adds only changes. Each text
    // has to last longer than the pause between two tries of wait_for, or it would be missed.
    QStringList seen{countdown->text()};
    ASSERT_TRUE(wait_for(
        [&] {
            if (seen.back() != countdown->text())
                seen << countdown->text();
            // A QDialog's result is Rejected from the beginning, so that half is true at once; it
            // is the count below zero that ends the wait.
            return dialog.result() == QDialog::Rejected && dialog.left() < 0;
        },
        std::chrono::seconds(5)));
    // Two seconds give three texts, because 0 is shown for a full step before the refusal.
    EXPECT_EQ(seen, (QStringList{"Без отговор връзката се отказва след 2 сек.",
                                 "Без отговор връзката се отказва след 1 сек.",
                                 "Без отговор връзката се отказва след 0 сек."}));
}

// --- The control bar ----------------------------------------------------------------------

struct PlaceCase {
    const char* name;
    QRect area;
    int width;
    QPoint at;
};

// Needs neither the language nor a settings store, as top_centre is a static calculation; hence
// the plain test base.
class BarPlace : public testing::TestWithParam<PlaceCase> {};

TEST_P(BarPlace, TopCentreRoundedDown) {
    EXPECT_EQ(ControlBar::top_centre(GetParam().area, GetParam().width), GetParam().at);
}

// The left edge is area.left + (area.width - width) / 2, rounded down: 64 + (1856 - 500) / 2 =
// 742, and -1280 + (1280 - 300) / 2 = -790. For a width of 501 in 400, half of -101 has to become
// -51; plain integer division would round towards zero and give -50.
INSTANTIATE_TEST_SUITE_P(
    Cases, BarPlace,
    testing::Values(PlaceCase{"even", {0, 0, 1920, 1080}, 600, {660, 0}},
                    PlaceCase{"odd_rounds_down", {0, 0, 1920, 1080}, 601, {659, 0}},
                    PlaceCase{"panel_above_and_left", {64, 28, 1856, 1052}, 500, {742, 28}},
                    PlaceCase{"wider_than_the_area", {0, 0, 400, 300}, 501, {-51, 0}},
                    PlaceCase{"second_screen_left", {-1280, 0, 1280, 1024}, 300, {-790, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BarTextCase {
    const char* name;
    // True when the staff member may control the computer, false when they only watch; each has
    // its own sentence.
    bool control;
    const char* text;
};

class BarText : public SupportWindows, public testing::WithParamInterface<BarTextCase> {};

TEST_P(BarText, NamesOurOrganisationAndTheStaffMember) {
    ControlBar bar;
    bar.show_for(QStringLiteral("<b>Ана</b>"), GetParam().control);
    EXPECT_EQ(bar.text()->text(), QString::fromUtf8(GetParam().text));
    EXPECT_EQ(bar.text()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(bar.isVisible());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BarText,
    testing::Values(BarTextCase{"control", true,
                                "Компютърът ви се управлява от Quorl (<b>Ана</b>)"},
                    BarTextCase{"view_only", false, "Quorl (<b>Ана</b>) вижда екрана ви"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SupportWindows, TheBarSitsAtTheTopCentreWithoutTakingTheFocus) {
    QWidget other;
    other.setWindowTitle(QStringLiteral("работата на клиента"));
    other.show();
    other.activateWindow();
    // The other window has to hold the focus before the bar appears, or the later check could not
    // show that the bar left it there.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));

    ControlBar bar;
    bar.show_for(QStringLiteral("Ана"), true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Works from the current size each time, so the same check serves before and after the bar
    // changes its width.
    const auto centred = [&] {
        return bar.frameGeometry().top() == area.top() &&
               bar.frameGeometry().left() ==
                   area.left() + (area.width() - bar.frameGeometry().width()) / 2;
    };
    // The window system may place a window a little after it is shown, so the position is waited
    // for and not read once.
    EXPECT_TRUE(wait_for(centred)) << bar.frameGeometry().x() << "," << bar.frameGeometry().y();
    EXPECT_TRUE(bar.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(bar.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Gives a focus change time to arrive; asked at once, the old window would still be active
    // even if the bar were about to take over.
    QTest::qWait(200);
    EXPECT_EQ(QApplication::activeWindow(), &other) << "the customer keeps the focus";

    // The files button widens the bar, which stays centred.
    const int narrow = bar.width();
    EXPECT_FALSE(bar.files_button()->isVisible());
    bar.set_files(true);
    EXPECT_TRUE(bar.files_button()->isVisible());
    EXPECT_GT(bar.width(), narrow);
    EXPECT_TRUE(wait_for(centred));
    bar.set_files(false);
    EXPECT_FALSE(bar.files_button()->isVisible());
    // Width and position are checked in the same try, because the bar may be narrow again a moment
    // before it has been moved.
    EXPECT_TRUE(wait_for([&] { return bar.width() == narrow && centred(); }));
}

TEST_F(SupportWindows, TheDotBlinksWhileShownAndTheButtonsAsk) {
    ControlBar bar;
    bar.show_for(QStringLiteral("Ана"), false);
    QSignalSpy stop(&bar, &ControlBar::stop_requested);
    QSignalSpy files(&bar, &ControlBar::files_requested);
    int changes = 0;
    bool was = bar.dot()->isVisible();
    // The blink has to begin with the dot visible; only then do two changes mean hidden and shown
    // again.
    ASSERT_TRUE(was);
    ASSERT_TRUE(wait_for(
        [&] {
            if (bar.dot()->isVisible() != was) {
                was = !was;
                ++changes;
            }
            return changes >= 2;
        },
        std::chrono::seconds(5)))
        << "hidden, then shown again";
    const QPoint text_at = bar.text()->pos();
    // Switches the dot by hand, whichever state it is in, so the comparison does not depend on the
    // timing of the blink. The text stays put only if the layout keeps the dot's room while it is
    // hidden.
    bar.dot()->setVisible(!bar.dot()->isVisible());
    QApplication::processEvents();
    EXPECT_EQ(bar.text()->pos(), text_at) << "the blink does not move the text";

    // Brings the files button onto the bar first, as it is hidden by default and a customer could
    // not click it.
    bar.set_files(true);
    QTest::mouseClick(bar.files_button(), Qt::LeftButton);
    QTest::mouseClick(bar.stop_button(), Qt::LeftButton);
    EXPECT_EQ(files.count(), 1);
    EXPECT_EQ(stop.count(), 1);

    bar.hide_bar();
    EXPECT_FALSE(bar.isVisible());
    // Hiding has to end the blinking as well, not just take the bar off the screen.
    EXPECT_FALSE(bar.blinking());
}

} // namespace
