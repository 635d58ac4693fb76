// vurn-wine-probe: the Windows side of the session test under Wine, for what the test cannot do
// from Linux: set the unattended password the way the settings window stores it (Credential
// Manager and the settings), remember a host's password as the viewer's prompt does, read the
// device code the program registered, read the text of
// Wine's notepad and grab the screen as Windows programs see it.
//   vurn-wine-probe set-password PW | remember CODE PW | code | notepad-text | screen PNG_PATH

#include "app/appenv.h"
#include "session/passwords.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <windows.h>

#include <cstdio>
#include <string>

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
    std::fprintf(stderr,
                 "vurn-wine-probe: set-password PW | remember CODE PW | code | notepad-text | "
                 "screen PNG\n");
    return 2;
}
