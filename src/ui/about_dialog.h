#pragma once
// What the program is: name, version, a paragraph on how it works, and the system, product code
// and service it runs with. Not modal; the controller keeps one and shows it again. GUI thread.

#include "app/appenv.h"

#include <QDialog>
#include <QString>

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    // `package_updates`: a line says that the system's package manager brings new versions.
    explicit AboutDialog(QWidget* parent = nullptr,
                         bool package_updates = appenv::UPDATES_BY_PACKAGE_MANAGER);

    // Shows the dialog above the other windows.
    void present();

    // The operating system and machine in one line: system name, release, version, processor.
    static QString system_line();
};
