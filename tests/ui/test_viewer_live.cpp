// A viewer window in this process, on a viewer session the program's own parts dial, shows the
// screen of a vurn-headless host on an X server of the test: the real rendezvous service on
// loopback, peers on 127.0.0.1 without STUN. The canvas area of the grabbed window is compared
// with the host's screen scaled the same way.
//
// With VURN_VIEWER_SHOT=FILE.png the grabbed window is also saved there, for a person to look at.

#include "ui/viewer/canvas.h"
#include "ui/viewer/viewer_window.h"

#include "bulgarian.h"
#include "sample_desktop.h"

#include "app/appenv.h"
#include "host/private_x.h"
#include "service/api.h"
#include "session/e2e/headless_process.h"
#include "session/e2e/x_desk.h"
#include "shell/program.h"
#include "support/rendezvous.h"
#include "support/test_support.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::wait_for;

namespace {

class ViewerLive : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok()) << x.error();
        ASSERT_TRUE(service.running()) << service.log().toStdString();
        appenv::init({});                         // reads the STUN list set above
        qApp->setStyleSheet(theme::stylesheet()); // as the program starts
    }

    void TearDown() override {
        m_window.reset();
        bool quit = false;
        program->quit([&] { quit = true; });
        EXPECT_TRUE(wait_for([&] { return quit; }, 15s));
        if (host) {
            EXPECT_EQ(host->quit(), 0) << host->log();
            if (HasFailure())
                std::fprintf(stderr, "==== host ====\n%s\n", host->log().c_str());
        }
    }

    QProcessEnvironment host_env() const {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("QUORL_BASE_URL", service.base_url());
        e.insert("QUORL_VURN_STUN", ",");
        e.insert("DISPLAY", x.display());
        e.insert("QT_QPA_PLATFORM", "xcb");
        e.remove("QUORL_VURN_SUPPORT");
        e.remove("WAYLAND_DISPLAY");
        e.remove("XDG_SESSION_TYPE");
        return e;
    }

    static shell::ProgramOptions viewer_options() {
        shell::ProgramOptions o;
        o.sessions.peer.local_addresses = {QStringLiteral("127.0.0.1")};
        DeviceTiming& d = o.device;
        d.poll_idle_ms = d.poll_no_rt_ms = d.poll_busy_ms = d.poll_push_down_ms = 300;
        return o;
    }

    // The canvas as the window shows it, and the host's screen drawn the way the canvas draws
    // its picture: scaled into the fitted rectangle over the dark margin.
    e2e::Difference compare_with_host() {
        viewer::Canvas* canvas = m_window->canvas();
        const QImage shown =
            m_window->grab(QRect(canvas->mapTo(m_window.get(), QPoint(0, 0)), canvas->size()))
                .toImage()
                .convertToFormat(QImage::Format_RGB32);
        const QImage screen = e2e::grab_screen(x.display());
        QImage expected(shown.size(), QImage::Format_RGB32);
        expected.fill(QColor(0x0b, 0x0d, 0x14));
        {
            QPainter p(&expected);
            if (canvas->fitted().width() < screen.width())
                p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(canvas->fitted(), screen);
        }
        return e2e::compare(shown, expected);
    }

    testing_support::PrivateX x{1920, 1080};
    testing_support::Rendezvous service{QStringLiteral(VURN_RENDEZVOUS)};
    ScopedEnv base_url{"QUORL_BASE_URL", service.base_url().toUtf8()};
    ScopedEnv stun{"QUORL_VURN_STUN", ","};
    QTemporaryDir tmp;
    std::unique_ptr<e2e::Headless> host;
    std::unique_ptr<shell::Program> program = std::make_unique<shell::Program>(viewer_options());
    std::unique_ptr<viewer::ViewerWindow> m_window;
};

TEST_F(ViewerLive, TheWindowShowsTheHostsScreenAndItsChoicesReachTheHost) {
    e2e::Desk desk(x.display());
    ASSERT_TRUE(desk.ok());
    desk.put(0, 0, ui_testing::sample_desktop(1920, 1080));
    desk.sync();
    x.warp_pointer(1010, 560);

    host = std::make_unique<e2e::Headless>(
        QStringLiteral(VURN_HEADLESS),
        QStringList{"--loopback", "--poll-ms", "300", "--host", "--answer", "control"}, host_env(),
        tmp.filePath("host"));
    const std::optional<QJsonObject> online = host->wait("online");
    ASSERT_TRUE(online) << host->log();
    const QString host_name = online->value("name").toString();

    QPointer<ViewerSession> session;
    QObject::connect(&program->sessions(), &Sessions::outgoing, [&](ViewerSession* s) {
        session = s;
        m_window = std::make_unique<viewer::ViewerWindow>(s);
        m_window->show();
    });
    program->start();
    ASSERT_TRUE(wait_for([&] { return !program->device().code().isEmpty(); }, 20s));
    QString dial_error;
    program->sessions().dial(online->value("code").toString(), QString(),
                             [&](const ApiError& e) { dial_error = e.text(); });
    ASSERT_TRUE(wait_for([&] { return session && session->state() == SessionState::Active; }, 40s))
        << dial_error.toStdString() << host->log();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    EXPECT_EQ(m_window->status_text(), "Свързан с " + host_name + ".");
    EXPECT_EQ(m_window->windowTitle(), host_name + " — " + appenv::APP_NAME);
    viewer::Canvas* canvas = m_window->canvas();
    EXPECT_TRUE(canvas->control());

    // The picture: what the host's screen shows, scaled the way the canvas scales.
    ASSERT_TRUE(wait_for([&] { return canvas->image().size() == QSize(1920, 1080); }, 20s));
    e2e::Difference d{255, 1};
    for (int i = 0; i < 20; ++i) {
        d = compare_with_host();
        if (d.mean < 3.0 && d.far_share < 0.01)
            break;
        wait_for([] { return false; }, 250ms);
    }
    EXPECT_LT(d.mean, 3.0);
    EXPECT_LT(d.far_share, 0.01);

    // This host takes files: the two file actions show, and a dropped folder is refused.
    auto* send = m_window->findChild<QAction*>("send_file");
    ASSERT_TRUE(wait_for([&] { return send->isVisible(); })) << "files become possible";
    EXPECT_TRUE(m_window->findChild<QAction*>("ask_file")->isVisible());
    EXPECT_TRUE(canvas->accept_files());
    if (const QByteArray shot = qgetenv("VURN_VIEWER_SHOT"); !shot.isEmpty()) {
        auto* rate = m_window->findChild<QLabel*>("Stats");
        wait_for([&] { return !rate->text().isEmpty(); }, 3s);
        m_window->grab().save(QString::fromLocal8Bit(shot));
    }
    ASSERT_TRUE(QDir(tmp.path()).mkpath("папка"));
    Q_EMIT canvas->files_dropped({tmp.filePath("папка")});
    EXPECT_EQ(m_window->status_text(), "папка: само файлове, не папки.");

    // A quality chosen in the menu reaches the host: its fast preset sends 0.66 of the size.
    auto* quality = m_window->findChild<QToolButton*>("quality");
    quality->menu()->actions()[2]->trigger();
    EXPECT_TRUE(wait_for([&] { return canvas->image().size() == QSize(1267, 712); }, 20s))
        << canvas->image().width() << "x" << canvas->image().height();

    // Closing the window ends the session for both sides as the viewer's disconnect.
    m_window->close();
    const std::optional<QJsonObject> ended = host->wait("ended");
    ASSERT_TRUE(ended) << host->log();
    EXPECT_EQ(ended->value("reason").toString(), "closed_by_viewer");
}

} // namespace
