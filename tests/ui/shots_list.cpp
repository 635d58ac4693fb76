/*
 * Lists the pictures the program makes and holds the helper that turns a live widget into an
 * image. The functions here build a dialog on the stack, give it sample data and pass it to
 * grab(), so the dialog is gone once its image is returned. all() pairs them, and functions
 * defined elsewhere, with a name; the main program calls them once per colour scheme, after the
 * palette and style sheet are set, so a dialog is built anew under the scheme it shows.
 */
#include "shots.h"
#include "shots_viewer.h"

#include "service/api.h"
#include "service/device.h"
#include "ui/about_dialog.h"
#include "ui/dialogs.h"
#include "ui/settings_dialog.h"

#include <QLineEdit>
#include <QPushButton>

#include <QApplication>
#include <QElapsedTimer>

namespace shots {

// Must run on the GUI thread. The window stays shown afterwards and still belongs to the caller.
QImage grab(QWidget& window) {
    window.show();
    QElapsedTimer waited;
    waited.start();
    // processEvents returns as soon as nothing is pending, so the timer, not the 20 ms limit, sets
    // the length of the wait. Those 150 ms let layout, polish and queued calls finish before the
    // picture is taken.
    while (waited.elapsed() < 150)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    // The widget is painted again into a pixmap, so other windows lying over it on the screen do
    // not get into the picture.
    return window.grab().toImage();
}

namespace {

// The session dialogs, the settings and the About dialog with sample data.
QImage incoming_shot() {
    IncomingDialog dialog({{"name", "Офисът на Ана — лаптоп"}, {"code", "123456789"}});
    return grab(dialog);
}

// The peer has a code but no "name" key, unlike the one above.
QImage incoming_unknown_shot() {
    IncomingDialog dialog({{"code", "987654321"}}, 9);
    return grab(dialog);
}

QImage password_prompt_shot() {
    PasswordPrompt prompt(QStringLiteral("Сървърът в склада"));
    return grab(prompt);
}

// Reaches the error state through the form itself: the fields are filled first, then the button is
// clicked, and click() runs the connected slots before it returns.
QImage set_password_error_shot() {
    SetPasswordDialog dialog(true);
    for (QLineEdit* field : dialog.findChildren<QLineEdit*>())
        field->setText(QStringLiteral("kratka"));
    // The button is found by its object name, which does not change with the language as its
    // caption does.
    for (QPushButton* button : dialog.findChildren<QPushButton*>())
        if (button->objectName() == QLatin1String("Primary"))
            button->click();
    return grab(dialog);
}

QImage set_password_new_shot() {
    SetPasswordDialog dialog(false);
    return grab(dialog);
}

QImage settings_shot() {
    Api api(QStringLiteral("http://127.0.0.1:9"));
    Device device(api);
    // The device is not started here, so its name is put in by hand before the dialog is built.
    device.merge_info({{"name", "Работният компютър на Ана"}});
    SettingsDialog dialog(device);
    return grab(dialog);
}

QImage about_shot() {
    AboutDialog dialog;
    return grab(dialog);
}

QImage about_package_shot() {
    AboutDialog dialog(nullptr, true);
    return grab(dialog);
}

} // namespace

// The name becomes the start of the file name: "art" gives art-light.png and art-dark.png. Names
// must be unique, or a later picture overwrites an earlier one.
std::vector<Shot> all() {
    return {
        {QStringLiteral("art"), art_sheet},
        {QStringLiteral("incoming"), incoming_shot},
        {QStringLiteral("incoming-unknown"), incoming_unknown_shot},
        {QStringLiteral("password-prompt"), password_prompt_shot},
        {QStringLiteral("set-password-error"), set_password_error_shot},
        {QStringLiteral("set-password-new"), set_password_new_shot},
        {QStringLiteral("settings"), settings_shot},
        {QStringLiteral("about"), about_shot},
        {QStringLiteral("about-package"), about_package_shot},
        {QStringLiteral("login"), login_first_page},
        {QStringLiteral("login-refused"), login_refused},
        {QStringLiteral("login-second-factor"), login_second_page},
        {QStringLiteral("main-signed-in"), main_window_signed_in},
        {QStringLiteral("main-signed-out"), main_window_signed_out},
        {QStringLiteral("main-no-code"), main_window_no_code},
        {QStringLiteral("main-code-error"), main_window_code_error},
        {QStringLiteral("main-no-route"), main_window_no_route},
        {QStringLiteral("main-add-dialog"), main_window_add_dialog},
        {QStringLiteral("main-rename-dialog"), main_window_rename_dialog},
        {QStringLiteral("main-account-menu"), main_window_account_menu},
        {QStringLiteral("main-more-menu"), main_window_more_menu},
        {QStringLiteral("transfer-list"), transfer_list},
        {QStringLiteral("file-question"), file_question},
        {QStringLiteral("host-files"), host_files},
        {QStringLiteral("viewer-connecting"), viewer_connecting},
        {QStringLiteral("viewer-active"), viewer_active},
        {QStringLiteral("viewer-relayed"), viewer_relayed},
        {QStringLiteral("viewer-ended"), viewer_ended},
        {QStringLiteral("support-window"), support_window_ready},
        {QStringLiteral("support-window-typed-error"), support_window_typed_error},
        {QStringLiteral("support-window-invited"), support_window_invited},
        {QStringLiteral("support-approval"), support_approval},
        {QStringLiteral("control-bar"), control_bar_control},
        {QStringLiteral("control-bar-view"), control_bar_view},
    };
}

} // namespace shots
