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

std::vector<Shot> all();

} // namespace shots
