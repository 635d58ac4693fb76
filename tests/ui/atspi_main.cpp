// vurn-atspi-main: the main window of a computer whose code is 123 456 789, for a screen reader
// to use from outside. It prints "shown" once the window is on screen and
// "connect_requested CODE" for every connection the window asks for, and ends when its standard
// input closes (or after two minutes). The service named by QUORL_BASE_URL need not answer: the
// code is the stored one.

#include "app/appenv.h"
#include "app/vault.h"
#include "service/account.h"
#include "service/api.h"
#include "service/device.h"
#include "session/session.h"
#include "shell/application.h"
#include "ui/main_window.h"
#include "ui/theme.h"

#include "memory_store.h"
#include "support/test_support.h"

#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

const QString KNOWN_CODE = QStringLiteral("123456789");

void say(const QString& line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    Application application(argc, argv);
    appenv::init({});
    appenv::settings()->setValue(QStringLiteral("lang"), QStringLiteral("bg"));
    application.setStyleSheet(theme::stylesheet());
    vault::use_store(std::make_unique<MemoryStore>());

    // A device that was registered before: its code and token are stored.
    const QString base = appenv::base_url();
    appenv::settings()->setValue(QStringLiteral("device_code"), KNOWN_CODE);
    vault::set(appenv::APP_ID + QLatin1Char('@') + base, KNOWN_CODE, QStringLiteral("token"));

    int status = 0;
    {
        Api api(base);
        const testing_support::BackgroundCallsDone calls_done; // before the client goes
        DeviceTiming timing;
        timing.push = false;
        Device device(api, nullptr, timing);
        Account account(api, device);
        Sessions sessions(api, device);
        MainWindow window(device, account, sessions);
        QObject::connect(&window, &MainWindow::connect_requested, [](const QString& code) {
            say(QStringLiteral("connect_requested ") + code);
        });
        device.start();
        window.show();

        QTimer shown;
        QObject::connect(&shown, &QTimer::timeout, [&] {
            if (window.windowHandle() && window.windowHandle()->isExposed()) {
                shown.stop();
                say(QStringLiteral("shown"));
            }
        });
        shown.start(20);

        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, [&] {
            char buffer[256];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
                input.setEnabled(false);
                application.quit();
            }
        });
        QTimer::singleShot(120000, &application, [&] {
            say(QStringLiteral("timed out"));
            application.exit(1);
        });
        status = application.exec();
    }
    vault::use_store(nullptr);
    return status;
}
