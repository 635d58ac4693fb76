#include "shots.h"
#include "shots_viewer.h"

#include <QApplication>
#include <QElapsedTimer>

namespace shots {

QImage grab(QWidget& window) {
    window.show();
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 150)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return window.grab().toImage();
}

std::vector<Shot> all() {
    return {
        {QStringLiteral("art"), art_sheet},
        {QStringLiteral("viewer-connecting"), viewer_connecting},
        {QStringLiteral("viewer-active"), viewer_active},
        {QStringLiteral("viewer-ended"), viewer_ended},
    };
}

} // namespace shots
