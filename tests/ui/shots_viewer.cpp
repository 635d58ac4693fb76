#include "shots_viewer.h"

#include "sample_desktop.h"
#include "shots.h"

#include "app/i18n.h"
#include "service/api.h"
#include "service/device.h"
#include "session/session.h"
#include "ui/viewer/canvas.h"
#include "ui/viewer/viewer_window.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>

namespace shots {

namespace {

// A window on a session that is never dialled: the scene plays the session's signals itself,
// so nothing goes to the network.
struct Scene {
    Api api{QStringLiteral("http://127.0.0.1:9")};
    Device device{api};
    ViewerSession session{
        api, device,
        QJsonObject{{"id", 1}, {"peer", QJsonObject{{"name", "Офис-ПК"}, {"code", "123456789"}}}}};
    viewer::ViewerWindow window{&session};

    // The host's whole screen as one JPEG tile at the balanced quality, and its pointer.
    void picture() {
        const QImage screen = ui_testing::sample_desktop(1920, 1080);
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        screen.save(&buffer, "jpeg", 62);
        Q_EMIT session.ready(QJsonObject{{"t", "ok"}, {"control", true}});
        Q_EMIT session.tile(protocol::TileHeader{1, 1920, 1080, 0, 0, 1920, 1080,
                                                 protocol::FMT_JPEG,
                                                 protocol::FLAG_CLEAR | protocol::FLAG_LAST},
                            jpeg);
        Q_EMIT session.cursor(1010, 560);
        QElapsedTimer waited; // the whole frame decodes off the GUI thread
        waited.start();
        while (window.canvas()->decoding() && waited.elapsed() < 5000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
};

} // namespace

QImage viewer_connecting() {
    Scene scene;
    Q_EMIT scene.session.status(i18n::tr("Чака {name} да одобри…", {{"name", "Офис-ПК"}}));
    return grab(scene.window);
}

QImage viewer_active() {
    Scene scene;
    scene.picture();
    return grab(scene.window);
}

// The longest status line: a view-only session whose picture comes through the relay.
QImage viewer_relayed() {
    Scene scene;
    scene.picture();
    Q_EMIT scene.session.status(
        i18n::tr("Свързан с {name} през посредник — само гледане.", {{"name", "Офис-ПК"}}));
    return grab(scene.window);
}

QImage viewer_ended() {
    Scene scene;
    scene.picture();
    Q_EMIT scene.session.ended(QStringLiteral("peer_gone"));
    return grab(scene.window);
}

} // namespace shots
