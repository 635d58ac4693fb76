// On Windows the system asks a program to end through its windows (WM_QUERYENDSESSION and
// WM_ENDSESSION at logout or shutdown) and, for a console, through the console control handler
// (Ctrl-C, closing the console). Both reach the GUI thread as a queued call.

#include "shell/termination.h"

#include "app/logging.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QPointer>

#include <windows.h>

#include <vector>

namespace shell {

namespace {

struct Target {
    QPointer<QObject> context;
    std::function<void()> quit;
};
std::vector<Target>& targets() {
    static std::vector<Target> list;
    return list;
}

void request_quit() {
    for (const Target& t : targets()) {
        if (!t.context)
            continue;
        QMetaObject::invokeMethod(
            t.context,
            [quit = t.quit] {
                qCInfo(lcMain) << "Системата поиска спиране";
                quit();
            },
            Qt::QueuedConnection);
    }
}

BOOL WINAPI on_console(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
        event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        request_quit();
        return TRUE;
    }
    return FALSE;
}

class SessionEnd : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "windows_generic_MSG")
            return false;
        const MSG* msg = static_cast<const MSG*>(message);
        if (msg->message == WM_ENDSESSION && msg->wParam)
            request_quit();
        return false;
    }
};

} // namespace

void on_termination(QObject* context, std::function<void()> quit) {
    static bool installed = false;
    if (!installed) {
        installed = true;
        SetConsoleCtrlHandler(on_console, TRUE);
        if (QCoreApplication::instance())
            QCoreApplication::instance()->installNativeEventFilter(new SessionEnd);
    }
    targets().push_back(Target{context, std::move(quit)});
}

} // namespace shell
