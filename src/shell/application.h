#pragma once
// The GUI application object. Every event and queued slot passes through notify(), so an
// exception that escapes one is logged as "Необработена грешка" and the program goes on.

#include <QApplication>

class Application : public QApplication {
    Q_OBJECT
public:
    Application(int& argc, char** argv);
    // Ends the background jobs' reports and the network thread first: both pass events through
    // this object, and QApplication's destructor runs before QCoreApplication's clean-up does.
    ~Application() override;
    bool notify(QObject* receiver, QEvent* event) override;
};
