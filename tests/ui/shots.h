#pragma once
// The pictures vurn-shots makes: one function a window or sheet, called once per colour scheme
// with the theme already applied.

#include <QImage>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

namespace shots {

struct Shot {
    QString name;
    std::function<QImage()> make;
};

// Switches the palette (and with it theme::is_dark()) and sets the style sheet anew.
void use_scheme(bool dark);
QImage art_sheet();
// The transfer list in the middle of a transfer, the file question, the host's file window.
QImage transfer_list();
QImage file_question();
QImage host_files();
// A window as it is on screen: shown, laid out and grabbed.
QImage grab(QWidget& window);
// The main window signed in with saved codes and recent connections; signed out; before the
// device has a code.
QImage main_window_signed_in();
QImage main_window_signed_out();
QImage main_window_no_code();
// Its error line after a short code; the add and rename dialogs; the account and more menus.
QImage main_window_code_error();
QImage main_window_no_route();
QImage main_window_add_dialog();
QImage main_window_rename_dialog();
QImage main_window_account_menu();
QImage main_window_more_menu();

std::vector<Shot> all();
// Quick support: its window waiting, refusing a typed code, invited; its question; the bar.
QImage support_window_ready();
QImage support_window_typed_error();
QImage support_window_invited();
QImage support_approval();
QImage control_bar_control();
QImage control_bar_view();
// The sign-in dialog: its first page, a refused password, the second factor with a code sent.
QImage login_first_page();
QImage login_refused();
QImage login_second_page();

} // namespace shots
