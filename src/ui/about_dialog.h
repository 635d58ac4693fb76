#pragma once
// What the program is: name, version, a paragraph on how it works, and the system, product code
// and service it runs with. Not modal; the controller keeps one and shows it again. GUI thread.

#include <QDialog>
#include <QString>

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr);

    // Shows the dialog above the other windows.
    void present();

    // The operating system and machine in one line: system name, release, version, processor.
    static QString system_line();
};
