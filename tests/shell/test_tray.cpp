// The controller's tray icon in a real tray host (trayer, XEmbed) on this process's own X server,
// used with the pointer as a person would (xdotool): it docks, a left click brings up the main
// window, the menu's entry copies the code, and the icon carries the busy badge exactly while a
// viewer (a headless program) sees this screen; clicking the notice of a received file opens its
// folder, once.

#include "session/e2e/headless_process.h"
#include "shell/app.h"
#include "shell/quick_options.h"

#include "app/appenv.h"
#include "service/device.h"
#include "support/opened_urls.h"
#include "support/rendezvous.h"
#include "support/test_support.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::wait_for;

namespace {

// The pointer goes there and clicks, through the X server like a real mouse.
void click_at(QPoint at, int button = 1) {
    // With --sync, xdotool waits for the pointer to arrive before it clicks. The call blocks this
    // process meanwhile, so the click is handled only when the event loop next runs, and callers
    // have to wait for its effect. Button 1 is the left one and 3 the right one.
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"),
                                {"mousemove", "--sync", QString::number(at.x()),
                                 QString::number(at.y()), "click", QString::number(button)}),
              0);
}

// Share of the icon's pixels on screen that are the busy badge's green.
double badge_green(const QRect& where) {
    // Window 0 stands for the whole screen, so the picture holds what the tray host really shows,
    // not what the program meant to draw.
    const QImage shot = QGuiApplication::primaryScreen()
                            ->grabWindow(0, where.x(), where.y(), where.width(), where.height())
                            .toImage();
    int green = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            // Each channel may differ by up to 39, which allows for scaling and smoothed edges:
            // red passes from 0 to 61, green from 124 to 202 and blue from 35 to 113. A match adds
            // 1.
            green += std::abs(c.red() - 0x16) < 40 && std::abs(c.green() - 0xa3) < 40 &&
                     std::abs(c.blue() - 0x4a) < 40;
        }
    // A failed grab gives an empty image, which would otherwise divide by zero.
    return shot.isNull() ? 0.0 : double(green) / (shot.width() * shot.height());
}

// The shown top-level widget of that class whose labels hold `text`, or null.
QWidget* shown_with(const char* class_name, const QString& text) {
    // The class is compared by its exact name at run time, so a widget private to Qt can be found
    // without its header. A subclass would not match.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || qstrcmp(w->metaObject()->className(), class_name) != 0)
            continue;
        for (QLabel* label : w->findChildren<QLabel*>())
            if (label->text().contains(text))
                return w;
    }
    return nullptr;
}

// Presses the first button with exactly this text. The event goes directly to the widget, unlike
// click_at, so the dialog's position on screen does not matter.
void click_button(QWidget* in, const QString& text) {
    for (QPushButton* b : in->findChildren<QPushButton*>())
        if (b->text() == text)
            return QTest::mouseClick(b, Qt::LeftButton);
    ADD_FAILURE() << "no button " << text.toStdString();
}

class Tray : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.running()) << service.log().toStdString();
        trayer.start(QStringLiteral("trayer"),
                     {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200",
                      "--heighttype", "pixel", "--height", "32"});
        ASSERT_TRUE(trayer.waitForStarted());
        // The tray host must be ready before App is built, because the tests count on App having
        // an icon from the start.
        ASSERT_TRUE(wait_for([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10s));
        appenv::init({});
        // The language is fixed before App creates its texts, since the tests find buttons and
        // menu entries by their Bulgarian wording.
        appenv::settings()->setValue("lang", "bg");
        app = std::make_unique<App>(*qobject_cast<QApplication*>(qApp), quick_options());
        ASSERT_NE(app->tray(), nullptr) << "a tray host is there";
        // The code comes from the service some time after the start. The copy test compares with
        // it and the viewer dials it, so no test begins without one.
        ASSERT_TRUE(wait_for([&] { return !app->program().device().code().isEmpty(); }, 20s));
        ASSERT_TRUE(wait_for([&] { return !app->tray()->geometry().isEmpty(); }, 10s))
            << "the icon docks in the tray host";
    }
    // The viewer leaves first, while the program it talks to is still running. Quitting only
    // begins the shutdown, so App is destroyed after the program reports that it has stopped, and
    // the tray host goes last.
    void TearDown() override {
        if (other) {
            EXPECT_EQ(other->quit(), 0) << other->log();
        }
        app->quit();
        EXPECT_TRUE(wait_for([&] { return app->program().stopped(); }, 15s));
        app.reset();
        trayer.terminate();
        trayer.waitForFinished();
    }

    // The order of these members matters: the folder comes before the variables that point into
    // it, and the service before the variable that holds its address. App is created later, in
    // SetUp, when all of them are in place.
    QTemporaryDir tmp;
    ScopedEnv config{"XDG_CONFIG_HOME", tmp.filePath("app").toUtf8()};
    ScopedEnv stun{"QUORL_VURN_STUN", ","};
    ScopedEnv downloads{"XDG_DOWNLOAD_DIR", tmp.filePath("downloads").toUtf8()};
    testing_support::Rendezvous service{QStringLiteral(VURN_RENDEZVOUS)};
    ScopedEnv base{"QUORL_BASE_URL", service.base_url().toUtf8()};
    QProcess trayer;
    std::unique_ptr<App> app;

    // A headless viewer dials this program, and its question is answered on screen.
    void admit_viewer() {
        other = std::make_unique<e2e::Headless>(
            QStringLiteral(VURN_HEADLESS),
            QStringList{"--loopback", "--poll-ms", "300", "--dial", app->program().device().code()},
            e2e::client_env(service.base_url(), qEnvironmentVariable("DISPLAY")),
            tmp.filePath("other"));
        // The question appears some time after the viewer dials, so each round asks every current
        // session for its dialog and keeps the first one found.
        IncomingDialog* question = nullptr;
        ASSERT_TRUE(wait_for(
            [&] {
                for (SessionBase* s : app->program().sessions().sessions())
                    if ((question = app->approval(s->id())))
                        return true;
                return false;
            },
            30s))
            << other->log();
        click_button(question, QStringLiteral("Позволи"));
        // Waits for the viewer's own word that the session is active, so callers may send it
        // commands straight away.
        ASSERT_TRUE(other->wait(
            "state", [](auto& e) { return e.value("state").toString() == "active"; }, 30s))
            << other->log();
    }
    std::unique_ptr<e2e::Headless> other;
};

TEST_F(Tray, ALeftClickOnTheDockedIconBringsUpTheMainWindow) {
    ASSERT_FALSE(app->main_window().isVisible());
    click_at(app->tray()->geometry().center());
    EXPECT_TRUE(wait_for([&] { return app->main_window().isVisible(); }, 5s));
}

TEST_F(Tray, TheMenusCopyEntryPutsTheCodeOnTheClipboard) {
    // Emptied first, so that a code left from earlier cannot pass for the result of this click.
    QApplication::clipboard()->clear();
    click_at(app->tray()->geometry().center(), 3);
    QMenu* menu = app->tray()->contextMenu();
    ASSERT_TRUE(wait_for([&] { return menu->isVisible(); }, 5s)) << "a right click opens the menu";
    QAction* copy = nullptr;
    for (QAction* a : menu->actions())
        if (a->text() == QStringLiteral("Копирай кода"))
            copy = a;
    ASSERT_NE(copy, nullptr);
    // The entry's rectangle is relative to the menu, while the pointer needs screen coordinates.
    click_at(menu->mapToGlobal(menu->actionGeometry(copy).center()));
    EXPECT_TRUE(wait_for(
        [&] { return QApplication::clipboard()->text() == app->program().device().code(); }, 5s));
    EXPECT_FALSE(menu->isVisible());
}

TEST_F(Tray, TheIconIsBusyExactlyWhileAViewerSeesThisScreen) {
    const QRect icon = app->tray()->geometry();
    // The two limits lie apart so that a few stray pixels decide nothing. On an icon of 24 by 24,
    // 576 pixels, idle allows at most 2 green ones and busy needs at least 12.
    EXPECT_LT(badge_green(icon), 0.005) << "idle before anyone connects";

    // A fatal assertion inside the helper returns only from the helper. This wrapper ends the test
    // as well.
    ASSERT_NO_FATAL_FAILURE(admit_viewer());
    EXPECT_TRUE(wait_for([&] { return badge_green(icon) > 0.02; }, 5s)) << "busy in the session";

    other->send(QJsonObject{{"cmd", "end"}});
    // The viewer's event may come before this side has redrawn its icon, hence the separate wait
    // for the badge.
    ASSERT_TRUE(other->wait("ended", {}, 10s)) << other->log();
    EXPECT_TRUE(wait_for([&] { return badge_green(icon) < 0.005; }, 10s)) << "idle after it";
}

TEST_F(Tray, ClickingTheNoticeOfAReceivedFileOpensItsFolderOnce) {
    testing_support::OpenedUrls opened;
    ASSERT_NO_FATAL_FAILURE(admit_viewer());
    const QString sent = tmp.filePath("бележка.txt");
    {
        // The inner block closes the file, so its contents are on disk before the viewer is told
        // to send it.
        QFile file(sent);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("за Жоро\n");
    }
    other->send(QJsonObject{{"cmd", "send_files"}, {"paths", QJsonArray{sent}}});
    QWidget* question = nullptr;
    ASSERT_TRUE(wait_for(
        [&] {
            return (question = shown_with("IncomingFileDialog", QStringLiteral("бележка.txt")));
        },
        20s))
        << "the file is asked about first\n"
        << other->log();
    click_button(question, QStringLiteral("Приеми"));

    // The tray's own balloon (an XEmbed tray has no notification service), clicked by the pointer.
    QWidget* notice = nullptr;
    ASSERT_TRUE(wait_for(
        [&] { return (notice = shown_with("QBalloonTip", QStringLiteral("Получен файл"))); }, 20s))
        << other->log();
    const QString folder = tmp.filePath("downloads/Quorl Vurn");
    QFile arrived(QDir(folder).filePath("бележка.txt"));
    ASSERT_TRUE(arrived.open(QIODevice::ReadOnly)) << "the notice comes once the file is there";
    EXPECT_EQ(arrived.readAll(), QByteArray("за Жоро\n"));
    click_at(notice->geometry().center());
    ASSERT_TRUE(wait_for([&] { return !opened.urls.isEmpty(); }, 5s));
    // Comparing the whole list also shows that one click opened the folder just once.
    EXPECT_EQ(opened.urls, QList<QUrl>{QUrl::fromLocalFile(folder)});

    // A notice clicked again (a notification server may report a click late) opens nothing more.
    Q_EMIT app->tray()->messageClicked();
    // Nothing signals that a click was ignored, so the test allows a fixed time for a second
    // opening to show itself.
    QTest::qWait(200);
    EXPECT_EQ(opened.urls.size(), 1);
}

} // namespace
