#include "shots.h"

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
        {QStringLiteral("transfer-list"), transfer_list},
        {QStringLiteral("file-question"), file_question},
        {QStringLiteral("host-files"), host_files},
    };
}

} // namespace shots
