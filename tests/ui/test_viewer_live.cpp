// A viewer window in this process, on a viewer session the program's own parts dial, shows the
// screen of a vurn-headless host on an X server of the test: the real rendezvous service on
// loopback, peers on 127.0.0.1 without STUN. The canvas area of the grabbed window is compared
// with the host's screen scaled the same way.
//
// With VURN_VIEWER_SHOT=FILE.png the grabbed window is also saved there, for a person to look at.

#include "ui/viewer/canvas.h"
#include "ui/viewer/viewer_window.h"

#include "bulgarian.h"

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
#include <QLinearGradient>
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

// A desktop as a person has it: a wallpaper, a panel, a text editor with a page of text and a
// window with a chart.
QImage desktop(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QLinearGradient sky(0, 0, w, h);
    sky.setColorAt(0, QColor(0x1e, 0x3a, 0x5f));
    sky.setColorAt(1, QColor(0x0f, 0x76, 0x6e));
    p.fillRect(image.rect(), sky);
    p.fillRect(0, h - 44, w, 44, QColor(0x11, 0x18, 0x27));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(18);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRect(16, h - 44, 400, 44), Qt::AlignVCenter,
               QStringLiteral("Меню   Файлове   Поща"));
    p.drawText(QRect(w - 216, h - 44, 200, 44), Qt::AlignVCenter | Qt::AlignRight,
               QStringLiteral("14:05"));

    // The editor.
    const QRect editor(140, 90, 1000, 780);
    p.fillRect(editor, QColor(0xfa, 0xfa, 0xf7));
    p.fillRect(editor.x(), editor.y(), editor.width(), 48, QColor(0xe4, 0xe4, 0xe7));
    font.setPixelSize(20);
    font.setBold(true);
    p.setFont(font);
    p.setPen(QColor(0x27, 0x27, 0x2a));
    p.drawText(QRect(editor.x() + 20, editor.y(), 900, 48), Qt::AlignVCenter,
               QStringLiteral("Бележки — отчет.txt"));
    font.setBold(false);
    font.setPixelSize(24);
    p.setFont(font);
    const QStringList page = {
        QStringLiteral("Отчет за третото тримесечие"),
        QString(),
        QStringLiteral("Продажбите растат с 12 % спрямо миналата година."),
        QStringLiteral("Новият склад в Пловдив работи от септември."),
        QStringLiteral("Поръчките по интернет са вече 41 % от всички."),
        QString(),
        QStringLiteral("Следващи стъпки:"),
        QStringLiteral("  1. Обучение на екипа до края на октомври"),
        QStringLiteral("  2. Нова версия на каталога (PDF и уеб)"),
        QStringLiteral("  3. Среща с доставчиците — 12 ноември, 10:30"),
        QString(),
        QStringLiteral("The quick brown fox jumps over the lazy dog."),
        QStringLiteral("Съб 0123456789 ABCDEFGHIJ абвгдежзий"),
    };
    for (int i = 0; i < page.size(); ++i)
        p.drawText(editor.x() + 32, editor.y() + 100 + i * 44, page[i]);

    // The chart.
    const QRect chart(1220, 160, 560, 420);
    p.fillRect(chart, QColor(0xff, 0xff, 0xff));
    p.fillRect(chart.x(), chart.y(), chart.width(), 48, QColor(0xe4, 0xe4, 0xe7));
    font.setPixelSize(20);
    p.setFont(font);
    p.setPen(QColor(0x27, 0x27, 0x2a));
    p.drawText(QRect(chart.x() + 20, chart.y(), 500, 48), Qt::AlignVCenter,
               QStringLiteral("Продажби по месеци"));
    const int bars[] = {120, 180, 150, 240, 210, 290, 320};
    const QColor colours[] = {QColor(0x4f, 0x46, 0xe5), QColor(0x06, 0xb6, 0xd4)};
    for (int i = 0; i < 7; ++i)
        p.fillRect(chart.x() + 40 + i * 72, chart.bottom() - 30 - bars[i], 48, bars[i],
                   colours[i % 2]);
    return image;
}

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
    desk.put(0, 0, desktop(1920, 1080));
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
    ASSERT_TRUE(QDir(tmp.path()).mkpath("папка"));
    Q_EMIT canvas->files_dropped({tmp.filePath("папка")});
    EXPECT_EQ(m_window->status_text(), "папка: само файлове, не папки.");
    if (const QByteArray shot = qgetenv("VURN_VIEWER_SHOT"); !shot.isEmpty()) {
        auto* rate = m_window->findChild<QLabel*>("Stats");
        wait_for([&] { return !rate->text().isEmpty(); }, 3s);
        m_window->grab().save(QString::fromLocal8Bit(shot));
    }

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
