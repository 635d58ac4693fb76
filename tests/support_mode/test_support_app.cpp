// The quick-support controller in this process, against the real rendezvous service; the staff
// member's computer is a headless viewer of its own. This process is the customer's computer and
// grabs an X server of its own. Questions are answered with their buttons, the bar's "Спри" is
// clicked, the window is closed, as the customer would.

#include "session/e2e/headless_process.h"
#include "support/support_app.h"

#include "app/appenv.h"
#include "app/i18n.h"
#include "service/api.h"
#include "service/device.h"
#include "session/session.h"
#include "support/rendezvous.h"
#include "support/test_support.h"
#include "support_fixture.h"
#include "ui/support/control_bar.h"
#include "ui/support/support_approval.h"
#include "ui/support/support_window.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using support::SupportApp;
using support_fixture::button_named;
using testing_support::ScopedEnv;
using testing_support::wait_for;

namespace {

// Runs each test against a fresh rendezvous service, with the SupportApp in this process and the
// staff member's viewer in another. Members are built in the order declared and destroyed in
// reverse. That order matters: config needs the folder of tmp, base needs the address of the
// started service, and the viewer and the app must be gone before the service and the environment
// they use.
class Support : public testing::Test {
protected:
    // A fatal failure here skips the test body, but TearDown still runs, so it has to cope with
    // app and viewer being null. The support mode is set before the language is fixed, and the
    // language store lies in a folder apart from the "customer" one the app uses later.
    void SetUp() override {
        ASSERT_TRUE(service.running()) << service.log().toStdString();
        appenv::init({QStringLiteral("--support")});
        ASSERT_TRUE(appenv::SUPPORT_MODE);
        ASSERT_TRUE(support_fixture::in_bulgarian(tmp.filePath("language")));
    }
    void TearDown() override {
        // The viewer goes first, while the app still runs, and has to leave with exit code 0; its
        // log is printed otherwise.
        if (viewer) {
            EXPECT_EQ(viewer->quit(), 0) << viewer->log();
        }
        if (app) {
            // quit() does not end the program at once. The wait lets the event loop carry the end
            // through, so that the controller is normally destroyed only after its program reports
            // that it has stopped.
            app->quit();
            EXPECT_TRUE(wait_for([&] { return app->program().stopped(); }, 15s));
            app.reset();
        }
    }

    // The result has to be stored in `app`, since question() and TearDown look there. The
    // environment is to be complete before this call: a ScopedEnv for the support file set
    // afterwards would come too late for the token read at start.
    std::unique_ptr<SupportApp> start_app(support::SupportTiming timing = {}) {
        shell::ProgramOptions options;
        // All four polling states get the same 300 ms, so the waits in the tests do not depend on
        // which state the device happens to be in.
        options.device.poll_idle_ms = options.device.poll_no_rt_ms = options.device.poll_busy_ms =
            options.device.poll_push_down_ms = 300;
        // Matches the viewer's --loopback in dial(): both ends are on this computer and meet at
        // 127.0.0.1.
        options.sessions.peer.local_addresses = {QStringLiteral("127.0.0.1")};
        return std::make_unique<SupportApp>(options, timing);
    }
    // Gives an empty string when no code has come within 20 s; the wait itself reports nothing.
    QString wait_code(SupportApp& a) {
        wait_for([&] { return !a.program().device().code().isEmpty(); }, 20s);
        return a.program().device().code();
    }
    // The viewer belongs to the fixture, and a second call replaces it, so a returned reference is
    // good only until the next dial() or the end of the test. To call again with the same viewer,
    // send it a "dial" command instead.
    e2e::Headless& dial(const QString& code, const QStringList& extra = {}) {
        viewer = std::make_unique<e2e::Headless>(
            QStringLiteral(VURN_HEADLESS),
            QStringList{"--loopback", "--poll-ms", "300", "--dial", code} + extra,
            e2e::client_env(service.base_url(), QString()), tmp.filePath("staff"));
        return *viewer;
    }
    // The question of the first session that asks.
    SupportApproval* question() {
        SupportApproval* found = nullptr;
        // Sessions come and go while the event loop runs, so each try walks the current list
        // afresh. A session without a question, or with one not yet on the screen, is passed over.
        // After 30 s the result is null, which callers have to check before using it.
        wait_for(
            [&] {
                for (SessionBase* s : app->program().sessions().sessions())
                    if (SupportApproval* q = app->approval(s->id()); q && q->isVisible())
                        found = q;
                return found != nullptr;
            },
            30s);
        return found;
    }
    // The admin command prints the new token; trimming removes the line end, which would otherwise
    // count as part of the eight characters.
    QString invite(const QString& staff, const QString& org, const QString& message = {}) {
        return service
            .admin({"invite", "create", "--staff", staff, "--org", org, "--message", message})
            .trimmed();
    }

    QTemporaryDir tmp;
    ScopedEnv config{"XDG_CONFIG_HOME", tmp.filePath("customer").toUtf8()};
    ScopedEnv stun{"QUORL_VURN_STUN", ","};
    // The default for tests that need no file name. A test that wants one lays a second ScopedEnv
    // over this before it calls start_app().
    ScopedEnv no_file{"QUORL_VURN_SUPPORT_FILE", ""};
    testing_support::Rendezvous service{QStringLiteral(VURN_RENDEZVOUS)};
    // Can be set only once the service runs, because its address is not known before.
    ScopedEnv base{"QUORL_BASE_URL", service.base_url().toUtf8()};
    std::unique_ptr<SupportApp> app;
    std::unique_ptr<e2e::Headless> viewer;
};

// A real token exists only once the test runs, so the cases carry the mark "{token}" instead. It
// is replaced in both `file` and `token`, in lower case in the first and unchanged in the second.
struct FileCase {
    const char* name;
    const char* file;   // QUORL_VURN_SUPPORT_FILE; "{token}" stands for a real invitation's
    const char* token;  // found, empty for none
    const char* invite; // the invite label once the service answered
};

class TokenFromFileName : public Support, public testing::WithParamInterface<FileCase> {};

TEST_P(TokenFromFileName, IsFoundAndJoined) {
    const FileCase& c = GetParam();
    const QString real = invite(QStringLiteral("Ана Петрова"), QStringLiteral("Помощ ООД"));
    // The label check below joins left(4) and right(4); with any other length the two halves would
    // overlap or leave characters out.
    ASSERT_EQ(real.size(), 8);
    QString file = QString::fromUtf8(c.file);
    // Lower case in the file name against the token as issued in the expectation: the comparison
    // passes only if the app raises the letters itself. Names without the mark stay as they are.
    file.replace("{token}", real.toLower());
    ScopedEnv named{"QUORL_VURN_SUPPORT_FILE", file.toUtf8()};
    app = start_app();
    const QString token = QString::fromLatin1(c.token).replace("{token}", real);
    // Read straight after construction with no wait between, so the token has to be found while
    // the app is being built.
    EXPECT_EQ(app->token(), token);
    if (token.isEmpty()) {
        EXPECT_TRUE(app->window().token_row()->isVisible());
        EXPECT_FALSE(app->window().invite_label()->isVisible());
        // Waiting for the code first gives the app time to talk to the service; without it the
        // missing invitation would prove nothing, as none could have arrived yet.
        wait_code(*app);
        EXPECT_FALSE(app->invite().has_value()) << "nothing to join";
        return;
    }
    EXPECT_FALSE(app->window().token_row()->isVisible());
    // Checked before the event loop runs again, so the service's answer cannot have replaced this
    // text yet. KX47PM93 is shown as KX47-PM93.
    EXPECT_EQ(app->window().invite_label()->text(),
              "Намерена е покана (" + token.left(4) + "-" + token.right(4) + ") — свързване…");
    const QString expected = QString::fromUtf8(c.invite);
    ASSERT_TRUE(wait_for([&] { return app->window().invite_label()->text() == expected; }, 20s))
        << app->window().invite_label()->text().toStdString();
    // A token the service does not know gives the row back for typing.
    EXPECT_EQ(app->window().token_row()->isVisible(), !app->invite().has_value());
}

// Only the first case names a token that invite() did not create, so it is the one where the join
// fails and the service's refusal is shown. The second has no token at all and ends early in the
// test.
INSTANTIATE_TEST_SUITE_P(Cases, TokenFromFileName,
                         testing::Values(FileCase{"unknown_token", "QuorlVurn-Support-kx47pm93.exe",
                                                  "KX47PM93", "Поканата не се намери."},
                                         FileCase{"no_token", "QuorlVurn-Support.exe", "", ""},
                                         FileCase{"download_suffix_real_invitation",
                                                  "QuorlVurn-Support-{token} (2).exe", "{token}",
                                                  "Покана от Ана Петрова (Помощ ООД)"},
                                         FileCase{"without_exe", "QuorlVurn-Support-{token}",
                                                  "{token}", "Покана от Ана Петрова (Помощ ООД)"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Support, ATypedInvitationJoinsInUpperCaseAndHurriesThePolls) {
    const QString token = invite(QStringLiteral("Ана"), QStringLiteral("Помощ ООД"));
    app = start_app();
    wait_code(*app);
    SupportWindow& window = app->window();
    // Typed as a person might copy it, in lower case with a hyphen: for KX47PM93 the keys are
    // "kx47-pm93".
    QTest::keyClicks(window.token_field(),
                     token.left(4).toLower() + "-" + token.right(4).toLower());
    QTest::mouseClick(window.join_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return app->invite().has_value(); }, 20s));
    EXPECT_EQ(app->invite()->value("staff").toString(), "Ана");
    EXPECT_EQ(window.invite_label()->text(), "Покана от Ана (Помощ ООД)");
    EXPECT_FALSE(window.token_row()->isVisible());
    // Taken after a wait of at most 20 s. Fast polls that began during that wait and last 120 s
    // therefore still have at least 100 s to go.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    EXPECT_GE(app->program().device().busy_until(), now + 100) << "fast polls for 120 s";
}

// The staff member dials; the question names the staff member and organisation of the
// invitation; allowed, the bar names our organisation; "Спри" ends the session and keeps the
// code; the next call asks again.
TEST_F(Support, TheStaffMembersCallIsAskedShownInTheBarAndStoppedThere) {
    // The markup in the name shows whether the question treats it as text: a label that read it as
    // rich text would drop the tags.
    const QString token = invite(QStringLiteral("<b>Ана</b>"), QStringLiteral("Помощ ООД"),
                                 QStringLiteral("Здравейте"));
    ScopedEnv named{"QUORL_VURN_SUPPORT_FILE", ("QuorlVurn-Support-" + token + ".exe").toUtf8()};
    app = start_app();
    const QString code = wait_code(*app);
    // The invitation has to be in before the call, because the question takes the staff member's
    // name, organisation and message from it.
    ASSERT_TRUE(wait_for([&] { return app->invite().has_value(); }, 20s));

    e2e::Headless& staff = dial(code);
    SupportApproval* asked = question();
    ASSERT_NE(asked, nullptr) << staff.log();
    EXPECT_EQ(asked->title_label()->text(), "<b>Ана</b> от Помощ ООД");
    EXPECT_EQ(asked->title_label()->textFormat(), Qt::PlainText);
    ASSERT_NE(asked->message_label(), nullptr);
    EXPECT_EQ(asked->message_label()->text(), "„Здравейте“");
    EXPECT_FALSE(app->bar().isVisible()) << "nobody is in before the answer";

    QTest::mouseClick(button_named(asked, "Разреши"), Qt::LeftButton);
    // The viewer and the app are separate processes and learn of the start at different moments,
    // so each side gets a wait of its own.
    ASSERT_TRUE(staff.wait(
        "state", [](auto& e) { return e.value("state") == "active"; }, 30s))
        << staff.log();
    ASSERT_TRUE(wait_for([&] { return app->bar().isVisible(); }, 10s));
    HostSession* host = nullptr;
    // Only one call has been made, so the list holds the one session wanted. The cast is needed
    // because viewer_name() is asked of the HostSession.
    for (SessionBase* s : app->program().sessions().sessions())
        host = qobject_cast<HostSession*>(s);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(app->bar().text()->text(),
              "Компютърът ви се управлява от Quorl (" + host->viewer_name() + ")")
        << "our organisation, whatever the invitation says";
    EXPECT_EQ(app->window().status_label()->text(), host->viewer_name() + " е свързан.");
    EXPECT_NE(app->host_files(), nullptr);

    QTest::mouseClick(app->bar().stop_button(), Qt::LeftButton);
    const std::optional<QJsonObject> ended = staff.wait("ended", {}, 15s);
    ASSERT_TRUE(ended.has_value()) << staff.log();
    EXPECT_EQ(ended->value("reason").toString(), "closed");
    EXPECT_FALSE(app->bar().isVisible());
    EXPECT_TRUE(wait_for([&] {
        return app->window().status_label()->text() ==
               "Връзката с " + host->viewer_name() + " приключи. Можете да затворите програмата.";
    }));
    EXPECT_EQ(app->program().device().code(), code) << "the code stays for the next call";

    // The staff member calls again: asked again, and refused this time.
    const size_t before = staff.events().size();
    // The command names no code: the viewer that is still running calls the one it was started
    // with. The number of events was noted just before, so that the later wait for "ended" starts
    // behind the first call's "ended" and cannot be satisfied by it.
    staff.send({{"cmd", "dial"}});
    SupportApproval* again = nullptr;
    ASSERT_TRUE(wait_for(
        [&] {
            // The first session may still be listed with its question, hence both tests: it must
            // be another question, and its session must not have ended.
            for (SessionBase* s : app->program().sessions().sessions())
                if (SupportApproval* q = app->approval(s->id()); q && q != asked && !s->has_ended())
                    again = q;
            return again != nullptr;
        },
        30s))
        << staff.log();
    QTest::mouseClick(button_named(again, "Откажи"), Qt::LeftButton);
    const std::optional<QJsonObject> refused = staff.wait("ended", {}, 15s, before);
    ASSERT_TRUE(refused.has_value()) << staff.log();
    EXPECT_EQ(refused->value("reason").toString(), "rejected");
}

// The question left alone refuses with "timeout"; a call that hangs up first takes its question.
TEST_F(Support, AnUnansweredQuestionRefusesWithTimeout) {
    support::SupportTiming timing;
    // One count of 200 ms instead of whole seconds, so the refusal comes well within the 15 s the
    // viewer is given below.
    timing.approval_s = 1;
    timing.approval_step_ms = 200;
    app = start_app(timing);
    e2e::Headless& staff = dial(wait_code(*app));
    ASSERT_NE(question(), nullptr) << staff.log();
    const std::optional<QJsonObject> ended = staff.wait("ended", {}, 15s);
    ASSERT_TRUE(ended.has_value()) << staff.log();
    EXPECT_EQ(ended->value("reason").toString(), "timeout");
}

// Closing twice runs the end once: one close call reaches the service, the staff member's
// session ends, and the program's end is over within the deadline.
TEST_F(Support, ClosingTwiceClosesTheCodeOnce) {
    app = start_app();
    e2e::Headless& staff = dial(wait_code(*app));
    SupportApproval* asked = question();
    ASSERT_NE(asked, nullptr) << staff.log();
    QTest::mouseClick(button_named(asked, "Само гледане"), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return app->bar().isVisible(); }, 30s)) << staff.log();
    EXPECT_TRUE(app->bar().text()->text().endsWith(") вижда екрана ви"));

    // Connected before the first close, so that no signal can be missed however early it is sent.
    QSignalSpy finished(app.get(), &SupportApp::finished);
    QElapsedTimer took;
    took.start();
    // Three requests to close with no wait between them: the second and third arrive while the end
    // begun by the first is still under way.
    app->window().close();
    app->window().close();
    QTest::mouseClick(app->window().close_button(), Qt::LeftButton);
    // No wait here either: the bar has to go when the end begins, not when it is over.
    EXPECT_FALSE(app->bar().isVisible());
    // The wait allows more than the 4 s demanded below, so an end that is only too slow fails with
    // its measured time instead of a bare timeout.
    ASSERT_TRUE(wait_for([&] { return finished.count() > 0; }, 10s));
    EXPECT_LT(took.elapsed(), 4000);
    EXPECT_TRUE(app->program().stopped());
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(service.log().count("support_closed"), 1) << service.log().toStdString();
    // The viewer hears of the end in its own process, possibly later than `finished` here, so it
    // gets its own wait.
    const std::optional<QJsonObject> ended = staff.wait("ended", {}, 10s);
    ASSERT_TRUE(ended.has_value()) << staff.log();
    EXPECT_NE(ended->value("reason").toString(), "failed") << "the staff member heard the end";
}

} // namespace
