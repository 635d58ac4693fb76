/*
 * Ties the program's lifetime to its one window. Building App creates the window and starts the
 * network loop; closing the window calls back into App::quit(), which stops that loop and then the
 * application after a delay.
 */
#include "app/app.h"

#include "app/aio.h"
#include "app/appenv.h"
#include "app/logging.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLoggingCategory>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// Time for the goodbyes of ending sessions to leave before the network loop stops.
constexpr int QUIT_GRACE_MS = 1200;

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
    // Plain reference: App owns this window through m_main, so the window must not outlive it.
    App& m_app;
};

} // namespace

App::App(QApplication& application) : m_application(application) {
    m_main = std::make_unique<MainWindow>(*this);
    aio::start();
}

App::~App() = default;

void App::show_main() {
    m_main->show();
    m_main->raise();
    m_main->activateWindow();
}

// Keeps ASCII digits only, in order: "12-3 4" gives "1234", and text without digits gives an empty
// string.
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
    // Returns at once. The event loop must keep running and this object must stay alive until the
    // timer fires.
    QTimer::singleShot(QUIT_GRACE_MS, &m_application, [this] {
        aio::stop();
        m_application.quit();
    });
}
