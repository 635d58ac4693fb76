#include "shell/app.h"

#include "app/appenv.h"
#include "app/logging.h"
#include "service/device.h"
#include "session/session.h"
#include "shell/program.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLoggingCategory>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// Until the tray icon exists, closing the only window is the way to quit.
class MainWindow : public QWidget {
public:
    explicit MainWindow(App& app) : m_app(app) {
        setObjectName(QStringLiteral("Window"));
        setWindowTitle(appenv::APP_NAME);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(new QLabel(appenv::APP_NAME + QLatin1Char(' ') + appenv::APP_VERSION));
        resize(420, 260);
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        event->accept();
        m_app.quit();
    }

private:
    App& m_app;
};

} // namespace

App::App(QApplication& application)
    : m_application(application), m_program(std::make_unique<shell::Program>()) {
    m_main = std::make_unique<MainWindow>(*this);
    Device& device = m_program->device();
    connect(&device, &Device::ready, this, [this] {
        qCInfo(lcMain).noquote() << QStringLiteral("Кодът на този компютър: ") +
                                        m_program->device().code();
        Q_EMIT device_ready();
    });
    connect(&device, &Device::error, this,
            [](const QString& text) { qCWarning(lcMain).noquote() << "device: " + text; });
    // Until the approval dialog exists, only a viewer with the access password gets in; others
    // are refused when their approval time runs out.
    connect(&m_program->sessions(), &Sessions::incoming, this, [](HostSession* s) {
        qCInfo(lcMain).noquote() << QStringLiteral("Входяща връзка от ") + s->viewer_name();
    });
    m_program->start();
}

App::~App() = default;

void App::show_main() {
    m_main->show();
    m_main->raise();
    m_main->activateWindow();
}

QString App::digits_of(const QString& text) {
    QString digits;
    for (QChar c : text)
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits += c;
    return digits;
}

void App::connect_to(const QString& code) {
    const QString digits = digits_of(code);
    qCInfo(lcMain).noquote() << QStringLiteral("Поискано набиране на ") + digits;
    show_main();
}

void App::create_update_installer() {}

void App::quit() {
    m_program->quit([this] { m_application.quit(); });
}
