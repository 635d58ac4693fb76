// The controller with its real windows, driven through them as a person would: the code typed
// into the main window and "Свържи" pressed, the approval question answered with its button, the
// viewer window closed. The other computer is a headless program against the same real
// rendezvous service; this process has an X server of its own.

#include "session/e2e/headless_process.h"
#include "shell/app.h"
#include "shell/quick_options.h"

#include "app/appenv.h"
#include "service/device.h"
#include "support/rendezvous.h"
#include "support/test_support.h"
#include "ui/code_edit.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/viewer/canvas.h"
#include "ui/viewer/viewer_window.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::wait_for;

namespace {

bool is_state(const QJsonObject& e, const char* state) {
    return e.value("state").toString() == QLatin1String(state);
}

QPushButton* button_named(QWidget* root, const QString& name) {
    for (QPushButton* b : root->findChildren<QPushButton*>())
        if (b->accessibleName() == name || b->text() == name)
            return b;
    return nullptr;
}

class Controller : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.running()) << service.log().toStdString();
        appenv::init({});
        appenv::settings()->setValue("lang", "bg");
        app = std::make_unique<App>(*qobject_cast<QApplication*>(qApp), quick_options());
        ASSERT_TRUE(wait_for([&] { return !app->program().device().code().isEmpty(); }, 20s));
    }
    void TearDown() override {
        if (other) {
            EXPECT_EQ(other->quit(), 0) << other->log();
        }
        app->quit(); // a second call while the first runs changes nothing
        EXPECT_TRUE(wait_for([&] { return app->program().stopped(); }, 15s));
        app.reset();
    }

    e2e::Headless& start_other(const QStringList& args) {
        other = std::make_unique<e2e::Headless>(
            QStringLiteral(VURN_HEADLESS), QStringList{"--loopback", "--poll-ms", "300"} + args,
            e2e::client_env(service.base_url(), qEnvironmentVariable("DISPLAY")),
            tmp.filePath("other"));
        return *other;
    }

    QTemporaryDir tmp;
    ScopedEnv config{"XDG_CONFIG_HOME", tmp.filePath("app").toUtf8()};
    ScopedEnv stun{"QUORL_VURN_STUN", ","};
    testing_support::Rendezvous service{QStringLiteral(VURN_RENDEZVOUS)};
    ScopedEnv base{"QUORL_BASE_URL", service.base_url().toUtf8()};
    std::unique_ptr<App> app;
    std::unique_ptr<e2e::Headless> other;
};

TEST_F(Controller, TheCodeTypedAndConnectPressedOpenAViewerWindowWithTheHostsPicture) {
    e2e::Headless& host = start_other({"--host", "--answer", "control"});
    const std::optional<QJsonObject> online = host.wait("online");
    ASSERT_TRUE(online.has_value()) << host.log();
    const QString code = online->value("code").toString();

    MainWindow& main = app->main_window();
    main.show();
    QTest::keyClicks(main.code_field(), code);
    EXPECT_EQ(main.code_field()->text(), code.left(3) + ' ' + code.mid(3, 3) + ' ' + code.mid(6));
    QTest::mouseClick(main.connect_button(), Qt::LeftButton);

    ASSERT_TRUE(wait_for([&] { return app->viewer_windows().size() == 1; }, 20s)) << host.log();
    viewer::ViewerWindow* window = app->viewer_windows().front();
    ASSERT_TRUE(wait_for([&] { return !window->canvas()->image().isNull(); }, 30s)) << host.log();
    EXPECT_EQ(window->canvas()->image().size(), QSize(1280, 720)) << "the host's whole screen";
    EXPECT_TRUE(main.connect_button()->isEnabled()) << "dialling is over";

    window->close();
    const std::optional<QJsonObject> ended = host.wait("ended", {}, 10s);
    ASSERT_TRUE(ended.has_value()) << host.log();
    EXPECT_EQ(ended->value("reason").toString(), "closed_by_viewer");
}

TEST_F(Controller, AnIncomingConnectionWaitsForTheAnswerGivenInTheQuestion) {
    e2e::Headless& viewer = start_other({"--dial", app->program().device().code()});
    std::optional<qint64> id;
    ASSERT_TRUE(wait_for(
        [&] {
            for (SessionBase* s : app->program().sessions().sessions())
                if (app->approval(s->id()))
                    id = s->id();
            return id.has_value();
        },
        30s))
        << viewer.log();
    IncomingDialog* question = app->approval(*id);
    EXPECT_TRUE(question->isVisible());
    EXPECT_FALSE(viewer.wait(
        "state", [](auto& e) { return is_state(e, "active"); }, 500ms))
        << "nothing before the answer";

    QPushButton* allow = button_named(question, QStringLiteral("Позволи"));
    ASSERT_NE(allow, nullptr);
    QTest::mouseClick(allow, Qt::LeftButton);
    ASSERT_TRUE(viewer.wait(
        "state", [](auto& e) { return is_state(e, "active"); }, 30s))
        << viewer.log();
    EXPECT_EQ(app->approval(*id), nullptr) << "the question is gone with its answer";
    ASSERT_TRUE(wait_for([&] { return app->program().sessions().busy(); }));
    EXPECT_NE(app->host_files(), nullptr) << "the host file window is ready for this viewer";

    // Quitting with a viewer in: the viewer hears the goodbye.
    app->quit();
    const std::optional<QJsonObject> ended = viewer.wait("ended", {}, 10s);
    ASSERT_TRUE(ended.has_value()) << viewer.log();
    EXPECT_NE(ended->value("reason").toString(), "failed");
}

// The host asks for its password and nobody answers: the question goes with its session, the
// empty viewer window closes, and the main window says why.
TEST_F(Controller, AnUnansweredPasswordQuestionEndsWithItsSession) {
    e2e::Headless& host = start_other({"--host", "--password", "секрет-1234", "--auth-ms", "1500"});
    const std::optional<QJsonObject> online = host.wait("online");
    ASSERT_TRUE(online.has_value()) << host.log();
    MainWindow& main = app->main_window();
    main.show();
    QTest::keyClicks(main.code_field(), online->value("code").toString());
    QTest::mouseClick(main.connect_button(), Qt::LeftButton);

    const auto question = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* p = qobject_cast<PasswordPrompt*>(w); p && p->isVisible())
                return p;
        return static_cast<PasswordPrompt*>(nullptr);
    };
    ASSERT_TRUE(wait_for([&] { return question() != nullptr; }, 30s)) << host.log();
    ASSERT_TRUE(
        wait_for([&] { return question() == nullptr && app->viewer_windows().empty(); }, 20s))
        << host.log();
    EXPECT_TRUE(main.connect_err()->isVisible());
    EXPECT_FALSE(main.connect_err()->text().isEmpty());
}

// The program ends while a modal dialog is open on its main window: the dialog goes with the
// window, and nothing runs on what the end released.
TEST_F(Controller, EndingWithTheSettingsOpenTakesThemAlong) {
    app->main_window().show();
    QTimer::singleShot(300, app.get(), [this] { app->quit(); });
    app->open_settings(); // returns once the end took the dialog
    EXPECT_TRUE(app->program().quitting());
    EXPECT_TRUE(wait_for([&] { return app->program().stopped(); }, 15s));
}

} // namespace
