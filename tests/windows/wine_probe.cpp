// vurn-wine-probe: the Windows side of the session test under Wine, for what the test cannot do
// from Linux: set the unattended password the way the settings window stores it (Credential
// Manager and the settings), remember a host's password as the viewer's prompt does, read the
// device code the program registered, read the text of
// Wine's notepad, grab the screen as Windows programs see it, and end a program's session the way
// Windows does at logout.
//   vurn-wine-probe set-password PW | remember CODE PW | code | notepad-text | screen PNG_PATH
//                   | end-session IMAGE.exe

#include "app/appenv.h"
#include "session/passwords.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

void print(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The edit control of the first notepad window, or empty when there is none.
QString notepad_text() {
    HWND notepad = FindWindowW(L"Notepad", nullptr);
    HWND edit = notepad ? FindWindowExW(notepad, nullptr, L"Edit", nullptr) : nullptr;
    if (!edit)
        return {};
    const LRESULT length = SendMessageW(edit, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    SendMessageW(edit, WM_GETTEXT, static_cast<WPARAM>(text.size()),
                 reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<size_t>(length));
    return QString::fromStdWString(text);
}

std::vector<DWORD> processes_named(const std::wstring& image) {
    std::vector<DWORD> out;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return out;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry))
        if (_wcsicmp(entry.szExeFile, image.c_str()) == 0)
            out.push_back(entry.th32ProcessID);
    CloseHandle(snapshot);
    return out;
}

BOOL CALLBACK collect_window(HWND window, LPARAM param) {
    auto* found = reinterpret_cast<std::pair<DWORD, std::vector<HWND>>*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == found->first)
        found->second.push_back(window);
    return TRUE;
}

// What Windows does to a program at logout: asks every top-level window of it whether the session
// may end, tells each that it ends, and ends the process once they have all answered. Prints the
// number of windows told; 1 when no such process runs.
int end_session(const std::wstring& image) {
    const std::vector<DWORD> pids = processes_named(image);
    if (pids.empty())
        return 1;
    size_t told = 0;
    for (DWORD pid : pids) {
        std::pair<DWORD, std::vector<HWND>> found{pid, {}};
        EnumWindows(collect_window, reinterpret_cast<LPARAM>(&found));
        DWORD_PTR answer = 0;
        for (HWND window : found.second)
            SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG,
                                10000, &answer);
        for (HWND window : found.second)
            if (SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF,
                                    SMTO_ABORTIFHUNG, 10000, &answer))
                ++told;
        if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
            TerminateProcess(process, 1);
            CloseHandle(process);
        }
    }
    print(QString::number(told));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    const QStringList args = application.arguments().mid(1);
    appenv::init({});
    const QString what = args.value(0);
    if (what == QLatin1String("set-password") && args.size() == 2) {
        Unattended::set_password(args[1]);
        return Unattended::enabled() ? 0 : 1;
    }
    if (what == QLatin1String("remember") && args.size() == 3) {
        RememberedPasswords::set(args[1], args[2]);
        return RememberedPasswords::get(args[1]) == args[2] ? 0 : 1;
    }
    if (what == QLatin1String("code")) {
        print(appenv::settings()->value(QStringLiteral("device_code")).toString());
        return 0;
    }
    if (what == QLatin1String("notepad-text")) {
        print(notepad_text());
        return 0;
    }
    if (what == QLatin1String("screen") && args.size() == 2) {
        QScreen* screen = QGuiApplication::primaryScreen();
        const QImage image = screen ? screen->grabWindow(0).toImage() : QImage();
        return !image.isNull() && image.save(args[1], "PNG") ? 0 : 1;
    }
    if (what == QLatin1String("end-session") && args.size() == 2)
        return end_session(args[1].toStdWString());
    std::fprintf(stderr,
                 "vurn-wine-probe: set-password PW | remember CODE PW | code | notepad-text | "
                 "screen PNG | end-session IMAGE\n");
    return 2;
}
