#pragma once
// The GUI application object. Every event and queued slot passes through notify(), so an
// exception that escapes one is logged as "Необработена грешка" and the program goes on.

#include <QApplication>

class Application : public QApplication {
    Q_OBJECT
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};
