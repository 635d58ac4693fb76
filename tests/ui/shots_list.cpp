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
        {QStringLiteral("main-signed-in"), main_window_signed_in},
        {QStringLiteral("main-signed-out"), main_window_signed_out},
        {QStringLiteral("main-no-code"), main_window_no_code},
        {QStringLiteral("main-code-error"), main_window_code_error},
        {QStringLiteral("main-add-dialog"), main_window_add_dialog},
        {QStringLiteral("main-rename-dialog"), main_window_rename_dialog},
        {QStringLiteral("main-account-menu"), main_window_account_menu},
        {QStringLiteral("main-more-menu"), main_window_more_menu},
    };
}

} // namespace shots
