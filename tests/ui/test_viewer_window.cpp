// The viewer window around a viewer session whose host is scripted by the test: what it shows
// from dialling to the end, its toolbar, and what the user's choices do to the session.

#include "ui/viewer/viewer_window.h"

#include "bulgarian.h"
#include "session/session_fixture.h"
#include "tiles.h"

#include "ui/viewer/canvas.h"
#include "ui/viewer/reasons.h"

#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace session_testing;
using namespace tiles_testing;
using testing_support::wait_for;
using viewer::ViewerWindow;

namespace {

// A viewer session the test grants as the host's "ok" would.
class ScriptedViewer : public ViewerSession {
public:
    // Fixes the record and the options so that a test needs no more than a service and a device.
    // The session starts ungranted, and without a call to grant() the window is seen as it is
    // while dialling.
    ScriptedViewer(Api& api, Device& device)
        : ViewerSession(api, device, record(7, "viewer"), {}, fast_options()) {}
    // Sets the state to Auth first and then passes the object to the session's own _on_ctl, so the
    // real handling of "ok" runs and its signals reach the window, rather than the test imitating
    // them.
    void grant(const QJsonObject& ok) {
        _set(SessionState::Auth);
        _on_ctl(ok);
    }
};

// Builds the message that grant() takes. Monitor numbers start at 1 while the sizes are indexed
// from 0, so ok(false, 2) lists {1, "1920×1080"} and {2, "1280×1024"}. There are three sizes, so
// `monitors` must stay between 0 and 3.
QJsonObject ok(bool control, int monitors, const QString& name = "Офис") {
    QJsonArray list;
    const char* sizes[] = {"1920×1080", "1280×1024", "800×600"};
    for (int i = 1; i <= monitors; ++i)
        list.append(QJsonObject{{"i", i}, {"name", sizes[i - 1]}});
    return {{"t", "ok"}, {"control", control}, {"monitors", list}, {"name", name}};
}

// The window gets a plain pointer to the session, so the order of the members matters: they are
// destroyed from the last to the first, and m_window goes before the session it points to, and the
// session before the side and the service.
class ViewerWindowTest : public testing::Test {
protected:
    // Replaces an earlier window, if there is one. The helpers below look things up in m_window
    // and need this call first, since the pointer is null until then.
    ViewerWindow& window(viewer::ViewerOptions options = {}) {
        m_window = std::make_unique<ViewerWindow>(session.get(), std::move(options));
        return *m_window;
    }
    // For tests that depend on a real layout or on focus. The check is an EXPECT because a fatal
    // gtest assertion can't be used in a function that returns a value.
    ViewerWindow& shown_window() {
        ViewerWindow& w = window();
        w.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
        return w;
    }
    QToolBar* bar() const { return m_window->findChild<QToolBar*>("ViewerBar"); }
    QAction* action(const char* name) const { return m_window->findChild<QAction*>(name); }
    // The title has no name to search for here; it is found as the widget of the bar's first
    // action, a position that the order test below pins down.
    QLabel* title() const {
        return qobject_cast<QLabel*>(bar()->widgetForAction(bar()->actions()[0]));
    }
    QComboBox* monitors() const { return m_window->findChild<QComboBox*>(); }
    // Asks the action and not its widget, so the answer is also right when the window itself has
    // not been shown.
    bool shown(QAction* a) const { return a->isVisible(); }

    FakeService service;
    Side side{service, "viewer-token"};
    std::unique_ptr<ScriptedViewer> session =
        std::make_unique<ScriptedViewer>(side.api, side.device);
    std::unique_ptr<ViewerWindow> m_window;
};

// What a toolbar entry is, for comparing the order.
QString kind(QToolBar* bar, QAction* a) {
    // The order of the checks matters: combo box and label are recognised by their type first,
    // then whatever is left that is not a tool button counts as the spacer. A separator is settled
    // before its widget is looked at.
    if (a->isSeparator())
        return "|";
    QWidget* w = bar->widgetForAction(a);
    if (qobject_cast<QComboBox*>(w))
        return "monitor";
    if (auto* label = qobject_cast<QLabel*>(w))
        return label->objectName() == "Stats" ? "rate" : "title";
    if (w && !qobject_cast<QToolButton*>(w))
        return "spacer";
    // The quality button is recognised by the name of the widget itself; the other buttons fall
    // through to the name of their action, such as "clipboard".
    if (w && w->objectName() == "quality")
        return "quality";
    return a->objectName();
}

// Built for a session that is still dialling: the layout, the toolbar in its order, the texts.
TEST_F(ViewerWindowTest, StartsConnectingWithTheToolbarInItsOrder) {
    ViewerWindow& w = window();
    EXPECT_EQ(w.objectName(), "Window");
    EXPECT_EQ(w.windowTitle(), "Хост — Quorl Vurn");
    EXPECT_FALSE(w.windowIcon().isNull());
    EXPECT_EQ(w.size(), QSize(1100, 700));
    EXPECT_EQ(w.status_text(), "Свързване…");
    EXPECT_TRUE(session->clip().enabled()) << "sharing is on from the start";
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));

    ASSERT_NE(bar(), nullptr);
    EXPECT_FALSE(bar()->isMovable());
    // Hidden entries are still among the bar's actions, so the monitor box and the file buttons
    // appear in this list although they are checked as not visible below.
    QStringList order;
    for (QAction* a : bar()->actions())
        order << kind(bar(), a);
    EXPECT_EQ(order,
              (QStringList{"title", "|", "monitor", "quality", "clipboard", "refresh", "send_file",
                           "ask_file", "fullscreen", "spacer", "rate", "disconnect"}));
    EXPECT_EQ(title()->text(), "Хост");
    // Index 2 is the monitor box: the title is 0 and the separator 1, as the order above has just
    // confirmed.
    EXPECT_FALSE(shown(bar()->actions()[2])) << "the monitor box waits for two monitors";
    EXPECT_FALSE(shown(action("send_file")));
    EXPECT_FALSE(shown(action("ask_file")));

    // Icon buttons with their text as tooltip, and a name for a screen reader.
    const std::pair<const char*, const char*> texts[] = {
        {"clipboard", "Общ клипборд"},
        {"refresh", "Опресни"},
        {"send_file", "Изпрати файл (или пуснете файл върху картината)"},
        {"ask_file", "Поискай файл от другия компютър"},
        {"fullscreen", "Цял екран (F11)"},
        {"disconnect", "Прекъсни"}};
    for (const auto& [name, text] : texts) {
        // Looked up by object name, so a renamed action stops the test here instead of crashing on
        // a null pointer in the next checks.
        QAction* a = action(name);
        ASSERT_NE(a, nullptr) << name;
        EXPECT_EQ(a->toolTip(), text);
        EXPECT_FALSE(a->icon().isNull()) << name;
        // The accessible name belongs to the button the toolbar made for the action, not to the
        // action, so it has to be read from the widget.
        EXPECT_EQ(bar()->widgetForAction(a)->accessibleName(), text);
    }
    EXPECT_TRUE(action("clipboard")->isChecked());
    EXPECT_EQ(action("fullscreen")->shortcut(), QKeySequence(Qt::Key_F11));
    auto* quality = w.findChild<QToolButton*>("quality");
    ASSERT_NE(quality, nullptr);
    EXPECT_EQ(quality->toolTip(), "Качество");
    EXPECT_EQ(quality->accessibleName(), "Качество");
    EXPECT_EQ(quality->popupMode(), QToolButton::InstantPopup);
    QStringList entries;
    // The checked entry is marked with " *", so one comparison covers the order, the texts and the
    // preset chosen at the start.
    for (QAction* a : quality->menu()->actions())
        entries << a->text() + (a->isChecked() ? " *" : "");
    EXPECT_EQ(entries,
              (QStringList{"Остро (бърза мрежа)", "Балансирано *", "Бързо (слаба мрежа)"}));
    // Picks the third preset; the second was checked until now and must give way.
    quality->menu()->actions()[2]->trigger();
    EXPECT_FALSE(quality->menu()->actions()[1]->isChecked()) << "one preset at a time";
    EXPECT_EQ(monitors()->accessibleName(), "Монитор");
    EXPECT_EQ(monitors()->toolTip(), "Монитор");

    // The status bar is one plain-text line; the session's texts replace it.
    Q_EMIT session->status("Чака <b>Хост</b> да одобри…");
    EXPECT_EQ(w.status_text(), "Чака <b>Хост</b> да одобри…");
    EXPECT_EQ(w.findChild<QStatusBar*>()->findChild<QLabel*>()->textFormat(), Qt::PlainText);

    // The action was checked above, so one trigger switches it off, and the session's clipboard
    // sharing must follow.
    action("clipboard")->trigger();
    EXPECT_FALSE(session->clip().enabled());
}

// One case of the test below: the message the host sends and what the window must then show.
struct Grant {
    // Becomes part of the gtest case name, so it may hold only letters, digits and underscores.
    const char* name;
    QJsonObject ok;
    bool control;
    QStringList monitor_box; // empty: hidden
    QString status;
    QString shown_name;
};

class Granted : public ViewerWindowTest, public testing::WithParamInterface<Grant> {};

// The host's "ok": control to the canvas, the monitor box for two or more monitors, the status
// and the titles with the host's name as plain text.
TEST_P(Granted, ShowsWhatTheHostGranted) {
    const Grant& c = GetParam();
    ViewerWindow& w = shown_window();
    // The window already exists at this point, so what is checked below arrived through the
    // session's signals and was not read when the window was built.
    session->grant(c.ok);
    EXPECT_EQ(w.canvas()->control(), c.control);
    EXPECT_EQ(w.status_text(), c.status);
    EXPECT_EQ(w.windowTitle(), c.shown_name + " — Quorl Vurn");
    EXPECT_EQ(title()->text(), c.shown_name);
    EXPECT_EQ(title()->textFormat(), Qt::PlainText);
    // An empty expected list stands for a hidden box. With one monitor there is nothing to choose,
    // so the box appears from two on.
    EXPECT_EQ(shown(bar()->actions()[2]), !c.monitor_box.isEmpty());
    QStringList listed;
    for (int i = 0; i < monitors()->count(); ++i)
        listed << monitors()->itemText(i);
    // The entries are compared just for a visible box; what a hidden one holds is left open.
    if (!c.monitor_box.isEmpty()) {
        EXPECT_EQ(listed, c.monitor_box);
        // Index 1 is the second entry and its data is 2, so the data follows the host's numbering
        // from 1 and not the position in the box.
        EXPECT_EQ(monitors()->itemData(1).toInt(), 2) << "entries carry the monitor number";
    }
    // The picture has the focus after the grant, so that key presses go to it and not to a toolbar
    // entry.
    EXPECT_EQ(w.focusWidget(), w.canvas());
    EXPECT_FALSE(shown(action("send_file"))) << "this host has no file channel";
    // The signal is sent by hand while the session itself has no file channel, so the signal alone
    // must open neither the button nor dropping files on the canvas.
    Q_EMIT session->files_available(true);
    EXPECT_FALSE(shown(action("send_file"))) << "files_ready decides too";
    EXPECT_FALSE(w.canvas()->accept_files());
}

// The three cases differ in monitor count, control and host name. The one with markup expects its
// tags to appear as typed in the status, the window title and the toolbar title alike.
INSTANTIATE_TEST_SUITE_P(
    Cases, Granted,
    testing::Values(
        Grant{"one_monitor_with_control", ok(true, 1), true, {}, "Свързан с Офис.", "Офис"},
        Grant{"two_monitors_view_only",
              ok(false, 2),
              false,
              {"Монитор 1 (1920×1080)", "Монитор 2 (1280×1024)"},
              "Свързан с Офис — само гледане.",
              "Офис"},
        Grant{"a_name_in_markup_is_plain_text",
              ok(true, 1, "<b>x</b>"),
              true,
              {},
              "Свързан с <b>x</b>.",
              "<b>x</b>"}),
    [](const auto& info) { return std::string(info.param.name); });

// Tiles reach the canvas and the meter (with the 22-byte header each); the rate label shows the
// meter every interval while the session is active.
TEST_F(ViewerWindowTest, TheRateLabelShowsFramesAndMegabitsEverySecond) {
    // The window reads the time through this variable, so the test decides when each tile arrives
    // and the rate does not depend on how fast the machine runs.
    double now = 0;
    ViewerWindow& w = window({20, [&] { return now; }, {}});
    auto* rate = w.findChild<QLabel*>("Stats");
    ASSERT_NE(rate, nullptr);
    session->grant(ok(true, 1));
    // 15 frames of one tile in one second, 300,000 bytes with their headers: 2.4 Mbit/s. The
    // first is a picture, the others are only counted.
    const QByteArray picture = encoded(solid(64, 32, 0xff00ff00), "png");
    // Bytes still to be sent, headers included. The picture's encoded size is not known
    // beforehand, so the last tile makes up the difference.
    qint64 left = 300000;
    for (int i = 1; i <= 15; ++i) {
        // Fifteen tiles have fourteen gaps: the first arrives at 0 and the last at 14 / 14 = 1.0,
        // which makes the span exactly one second.
        now = (i - 1) / 14.0;
        // An even share is 20,000 bytes. If the picture has P bytes, the first tile takes P + 22,
        // tiles 2 to 14 take 13 × 20,000 = 260,000, and the last takes the remaining 40,000 − P −
        // 22.
        const qint64 share = i == 15 ? left : 300000 / 15;
        const QByteArray data = i == 1 ? picture : QByteArray(share - protocol::HEADER_SIZE, 'x');
        left -= data.size() + protocol::HEADER_SIZE;
        // LAST on each tile makes every one a frame of its own. CLEAR goes with the first, which
        // is the one that holds a decodable picture.
        Q_EMIT session->tile(header(64, 32, 0, 0, 64, 32, PNG, (i == 1 ? CLEAR : 0) | LAST), data);
    }
    // Confirms that exactly 300,000 bytes were sent; 300,000 × 8 bits in one second is the 2.4
    // Mbit/s expected below.
    ASSERT_EQ(left, 0);
    EXPECT_EQ(w.canvas()->image().pixel(10, 10), 0xff00ff00u) << "tiles reach the canvas";
    EXPECT_TRUE(wait_for([&] { return rate->text() == "15 fps · 2.4 Mbit/s"; }))
        << rate->text().toStdString();

    // After the end a much larger tile arrives at a later time. It would change the figures if the
    // label were still refreshed.
    session->end("closed_by_viewer");
    now = 3;
    Q_EMIT session->tile(header(64, 32, 0, 0, 1, 1, 4, LAST), QByteArray(1000000, 'x'));
    // Lets the event loop run for a while, so that a refresh still active would have the chance to
    // show itself.
    QTest::qWait(60);
    EXPECT_EQ(rate->text(), "15 fps · 2.4 Mbit/s") << "no longer brought up to date";
}

TEST_F(ViewerWindowTest, TheRateTextHasNoDecimalsForFramesAndOneForMegabits) {
    // Frames are rounded to whole numbers, 14.6 to 15 and 30.2 to 30. Kilobits are divided by 1000
    // and keep one decimal, so 2449 becomes 2.449 and shows as 2.4, and 12345.6 shows as 12.3.
    const std::tuple<double, double, const char*> cases[] = {
        {15, 2400, "15 fps · 2.4 Mbit/s"},
        {14.6, 2449, "15 fps · 2.4 Mbit/s"},
        {0, 0, "0 fps · 0.0 Mbit/s"},
        {30.2, 12345.6, "30 fps · 12.3 Mbit/s"}};
    for (const auto& [fps, kbps, text] : cases)
        EXPECT_EQ(ViewerWindow::rate_text(fps, kbps), text);
}

TEST_F(ViewerWindowTest, TheHostPointerGoesToTheCanvas) {
    ViewerWindow& w = window();
    session->grant(ok(true, 1));
    Q_EMIT session->cursor(10, 20);
    // Fatal on purpose: the next line dereferences the optional, which must hold a position by
    // then.
    ASSERT_TRUE(w.canvas()->cursor_pos().has_value());
    EXPECT_EQ(*w.canvas()->cursor_pos(), QPoint(10, 20));
}

// One way for a session to end, with what must follow from it.
struct Ending {
    const char* name;
    // Gets both the window and the session, so a case can end things from the user's side or from
    // the session's.
    std::function<void(ViewerWindow&, ScriptedViewer&)> end;
    // The code carried by the session's ended signal; the status below is the sentence the window
    // makes of it.
    QString reason;
    QString status;
};

class Ends : public ViewerWindowTest, public testing::WithParamInterface<Ending> {};

// However it ends, the window stays open with its last picture, says why, and takes no input.
TEST_P(Ends, TheWindowStaysAndSaysWhy) {
    const Ending& c = GetParam();
    ViewerWindow& w = shown_window();
    session->grant(ok(true, 1));
    // Gives the canvas a picture and, with the next signal, a host pointer, so that there is
    // something to keep and something to reset when the session ends.
    Q_EMIT session->tile(header(64, 32, 0, 0, 64, 32, PNG, CLEAR | LAST),
                         encoded(solid(64, 32, 0xff00ff00), "png"));
    Q_EMIT session->cursor(5, 5);
    // Created before the ending and after the grant, so the count covers what the ending causes.
    QSignalSpy ended(session.get(), &SessionBase::ended);
    c.end(w, *session);
    // Fatal if the count is wrong, because the next line reads the first recorded signal.
    ASSERT_EQ(ended.count(), 1);
    EXPECT_EQ(ended[0][0].toString(), c.reason);
    EXPECT_EQ(w.status_text(), c.status);
    // The name is the one from the host's "ok", not the name in the stored record, which shows as
    // "Хост" before the grant.
    EXPECT_EQ(w.windowTitle(), "Офис — приключена");
    EXPECT_FALSE(w.canvas()->control());
    EXPECT_EQ(w.canvas()->cursor().shape(), Qt::ArrowCursor);
    EXPECT_FALSE(w.canvas()->image().isNull()) << "the last picture stays";

    w.close(); // after the end, closing says nothing more
    EXPECT_EQ(ended.count(), 1);
}

// Covers the user's own button, a reason with its own sentence, and a code that the table does not
// list, which is shown as it came after "Край: ".
INSTANTIATE_TEST_SUITE_P(
    Cases, Ends,
    testing::Values(Ending{"the_disconnect_button",
                           [](ViewerWindow& w, ScriptedViewer&) {
                               w.findChild<QAction*>("disconnect")->trigger();
                           },
                           "closed_by_viewer", "Прекъснахте връзката."},
                    Ending{"the_host_refuses_the_password",
                           [](ViewerWindow&, ScriptedViewer& s) { s.end("wrong_password"); },
                           "wrong_password", "Грешна парола."},
                    Ending{"an_unlisted_reason",
                           [](ViewerWindow&, ScriptedViewer& s) { s.end("xyz"); }, "xyz",
                           "Край: xyz"}),
    [](const auto& info) { return std::string(info.param.name); });

// Closing the window during a session ends it as the viewer's own disconnect, whatever state
// the session is in.
TEST_F(ViewerWindowTest, ClosingDuringTheSessionEndsItClosedByViewer) {
    // The first round closes while the session has not been granted, the second after the host's
    // "ok".
    for (const bool active : {false, true}) {
        // An ended session is not used again, so each round gets a new one. Assigning it destroys
        // the one before, which is why no window may still point to that.
        session = std::make_unique<ScriptedViewer>(side.api, side.device);
        ViewerWindow& w = window();
        w.show();
        if (active)
            session->grant(ok(true, 1));
        // Attached just before closing, so one signal means that closing ended the session exactly
        // once.
        QSignalSpy ended(session.get(), &SessionBase::ended);
        w.close();
        ASSERT_EQ(ended.count(), 1) << "active " << active;
        EXPECT_EQ(ended[0][0].toString(), "closed_by_viewer");
        // Removes the window while its session still exists; the next round replaces the session
        // at once.
        m_window.reset();
    }
}

// The file texts of the status bar; the transfer list's place below the picture.
TEST_F(ViewerWindowTest, FileTextsAndTheTransferListBelowThePicture) {
    ViewerWindow& w = shown_window();
    session->grant(ok(true, 1));

    Q_EMIT session->file_request_declined();
    EXPECT_EQ(w.status_text(), "Офис отказа да прати файл.");
    // The name sent and the name in the path differ on purpose: the text must use the last part of
    // the path, "отчет (2).pdf", and not "отчет.pdf".
    Q_EMIT session->file_changed({{"id", 3},
                                  {"dir", "in"},
                                  {"name", "отчет.pdf"},
                                  {"state", "done"},
                                  {"path", "/дом/Изтегляния/отчет (2).pdf"}});
    EXPECT_EQ(w.status_text(), "Получен файл „отчет (2).pdf“ — в папка „Изтегляния/Quorl Vurn“.")
        << "the saved file's name";
    // A marker text: had either of the next two changes been announced, it would be gone.
    Q_EMIT session->status("друго");
    // This change is done but outgoing, and the next is incoming but not done. Each misses one of
    // the two conditions for the announcement.
    Q_EMIT session->file_changed({{"id", 4}, {"dir", "out"}, {"state", "done"}, {"path", ""}});
    Q_EMIT session->file_changed({{"id", 5}, {"dir", "in"}, {"state", "receiving"}});
    EXPECT_EQ(w.status_text(), "друго") << "only a received file is announced";

    // The height without a list, as the reference for both checks below.
    const int full = w.canvas()->height();
    auto* list = new QWidget;
    // A fixed height makes the change predictable: the canvas must lose exactly 120 pixels when
    // the list appears.
    list->setFixedHeight(120);
    list->hide(); // a list without rows
    w.set_transfer_list(list);
    // Layout changes are carried out through the event loop, so it has to run before an unchanged
    // height proves something.
    QTest::qWait(20);
    EXPECT_EQ(w.canvas()->height(), full) << "a hidden list takes no room";
    list->show();
    ASSERT_TRUE(wait_for([&] { return w.canvas()->height() == full - 120; }));
    // QRect::bottom() is the last row inside the rectangle. A canvas of 400 rows starting at 0 has
    // its bottom at 399, so a list directly below it starts at 400.
    EXPECT_EQ(list->geometry().top(), w.canvas()->geometry().bottom() + 1);
}

// Every end reason the table knows, and the fallback for the others.
TEST(ReasonText, EveryCodeHasItsSentence) {
    // The last four entries use the fallback, which puts "Край: " before the code. The empty code
    // leaves just the prefix, and "Closed" shows that upper and lower case are told apart.
    const std::pair<const char*, const char*> table[] = {
        {"closed", "Връзката е затворена."},
        {"closed_by_viewer", "Прекъснахте връзката."},
        {"closed_by_host", "Другата страна затвори връзката."},
        {"closed_by_peer", "Другата страна затвори връзката."},
        {"rejected", "Другата страна отказа."},
        {"timeout", "Няма отговор от другата страна."},
        {"busy", "Компютърът вече е в друга сесия."},
        {"wrong_password", "Грешна парола."},
        {"no_route", "Директна връзка не стана — опитайте от друга мрежа."},
        {"peer_gone", "Другата страна изчезна (затворен браузър или паднала мрежа)."},
        {"stopped_by_client", "Клиентът спря връзката."},
        {"support_closed", "Клиентът затвори „Бърза помощ“."},
        {"failed", "Връзката не успя."},
        {"no_capture",
         "Другият компютър не може да сподели екрана си (Wayland или липсващ дисплей)."},
        {"redialed", "Набрано отново."},
        {"auth_timeout", "Край: auth_timeout"},
        {"xyz", "Край: xyz"},
        {"", "Край: "},
        {"Closed", "Край: Closed"}};
    for (const auto& [reason, text] : table)
        EXPECT_EQ(viewer::reason_text(reason), text) << reason;
}

// A connection that never formed names the side without a public address; other reasons and an
// unknown verdict keep their own sentence.
TEST(ReasonText, NoRouteTellsWhichSideCouldNotLearnItsAddress) {
    // The sentence without a verdict, against which the variants are compared.
    const QString plain = viewer::reason_text(QStringLiteral("no_route"));
    for (const rtc::RouteBlame blame : {rtc::RouteBlame::Neither, rtc::RouteBlame::Here,
                                        rtc::RouteBlame::There, rtc::RouteBlame::Both}) {
        const QString text = viewer::reason_text(QStringLiteral("no_route"), blame);
        // The verdict's own description must close the sentence, and the text as a whole must
        // differ from the plain one, so the verdict is really used.
        EXPECT_TRUE(text.endsWith(rtc::describe_route(blame))) << text.toStdString();
        EXPECT_NE(text, plain);
    }
    // Unknown adds nothing to "no_route", and a verdict given with another reason is ignored.
    EXPECT_EQ(viewer::reason_text(QStringLiteral("no_route"), rtc::RouteBlame::Unknown), plain);
    EXPECT_EQ(viewer::reason_text(QStringLiteral("failed"), rtc::RouteBlame::Here),
              viewer::reason_text(QStringLiteral("failed")));
}

} // namespace
