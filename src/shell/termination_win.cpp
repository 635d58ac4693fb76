// On Windows the system asks a program to end through its top-level windows: WM_CLOSE (taskkill
// without /F, or a closing tool), WM_QUERYENDSESSION and WM_ENDSESSION at logout or shutdown;
// and a program with a console through its console control handler (Ctrl-C, Ctrl-Break, closing
// the console). The program keeps one hidden top-level window of its own for these messages: Qt's
// windows may not exist (a start in the background shows none), and Qt closes or ignores them.
//
// Windows ends the process soon after WM_ENDSESSION's handler, or a console handler for a close,
// logoff or shutdown, returns. So those wait, bounded, until the program has ended: every session
// has said goodbye by then. Ctrl-C and WM_CLOSE only ask; the program ends at its own pace.

#include "shell/termination.h"

#include "app/logging.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <windows.h>

#include <vector>

namespace shell {

namespace {

// Below the five seconds Windows grants before it treats the program as hung.
constexpr DWORD END_WAIT_MS = 4500;
const wchar_t WINDOW_CLASS[] = L"QuorlVurnTermination";

struct Target {
    QPointer<QObject> context;
    std::function<void()> quit;
};
std::vector<Target>& targets() {
    static std::vector<Target> list;
    return list;
}

// Set once the program has ended (the application is quitting); a console handler waits on it.
HANDLE g_ended = nullptr;
bool g_asked = false; // GUI thread only

// GUI thread: each target's quit, once.
void quit_all() {
    if (std::exchange(g_asked, true))
        return;
    qCInfo(lcMain) << "Системата поиска спиране";
    for (const Target& t : targets())
        if (t.context)
            t.quit();
}

// Any thread: the request reaches the GUI thread as a queued call.
void ask_from_any_thread() {
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, &quit_all, Qt::QueuedConnection);
}

// GUI thread, inside WM_ENDSESSION: the program's end runs here, with events, until the
// application quits (which ends every event loop, this one included) or the time is up.
void end_now() {
    quit_all();
    if (WaitForSingleObject(g_ended, 0) == WAIT_OBJECT_0)
        return;
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(END_WAIT_MS), &loop, &QEventLoop::quit);
    loop.exec();
}

BOOL WINAPI on_console(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        ask_from_any_thread();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // This thread of the system's: the process ends when it returns.
        ask_from_any_thread();
        WaitForSingleObject(g_ended, END_WAIT_MS);
        return TRUE;
    default:
        return FALSE;
    }
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        if (wparam)
            end_now();
        return 0;
    case WM_CLOSE:
        // Not DestroyWindow: the window stays for a logout that may follow.
        quit_all();
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

void install() {
    g_ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                     [] { SetEvent(g_ended); });
    SetConsoleCtrlHandler(on_console, TRUE);

    WNDCLASSW cls{};
    cls.lpfnWndProc = window_proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = WINDOW_CLASS;
    // A top-level window, never shown: message-only windows hear no logout.
    if (!RegisterClassW(&cls) ||
        !CreateWindowExW(0, WINDOW_CLASS, WINDOW_CLASS, WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                         cls.hInstance, nullptr))
        qCWarning(lcMain) << "Без прозорец за края на сесията на Windows:" << GetLastError();
}

} // namespace

void on_termination(QObject* context, std::function<void()> quit) {
    if (!g_ended && QCoreApplication::instance())
        install();
    targets().push_back(Target{context, std::move(quit)});
}

} // namespace shell
