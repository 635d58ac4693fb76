#pragma once
// The controller of the normal program, created once by the start-up on the GUI thread. It owns
// the program's parts (through Program) and the windows, and wires them together.

#include <QObject>
#include <QString>

#include <memory>

namespace shell {
class Program;
}

class QApplication;
class QWidget;

class App : public QObject {
    Q_OBJECT
public:
    explicit App(QApplication& application);
    ~App() override;

    // The ASCII digits of a code as typed ("123 456 789" → "123456789").
    static QString digits_of(const QString& text);

    shell::Program& program() const { return *m_program; }

    void show_main();
    void connect_to(const QString& code);
    // Called by the start-up just before the event loop runs.
    void create_update_installer();
    // Ends the program: lets goodbyes leave, stops the network loop, quits the GUI loop.
    void quit();

Q_SIGNALS:
    // This device has its code; a dial requested on the command line may start.
    void device_ready();

private:
    QApplication& m_application;
    std::unique_ptr<shell::Program> m_program;
    std::unique_ptr<QWidget> m_main;
};
