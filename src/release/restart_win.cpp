// Putting an update in place and starting it on Windows. A running program file cannot be
// replaced, but it can be renamed: the running file steps aside as "<stem>.old.exe" (removed at
// the next start) and the new one takes its name. The new program starts as a process of its
// own: no inherited handles, no console, a cleaned environment.

#include "release/installer.h"

#include "app/platform.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <windows.h>

#include <string>

namespace release {

namespace {

// What points a process at its parent's plugins or temporary unpacked files.
const char* const DROPPED[] = {
    "QT_PLUGIN_PATH",  "QT_QPA_PLATFORM_PLUGIN_PATH", "QML2_IMPORT_PATH",
    "QML_IMPORT_PATH", "QTWEBENGINEPROCESS_PATH",
};

bool dropped(const QString& entry) {
    const QString name = entry.left(entry.indexOf(QLatin1Char('=')));
    for (const char* d : DROPPED)
        if (name.compare(QLatin1String(d), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QString system_text(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    QString out = n ? QString::fromWCharArray(text, static_cast<int>(n)).trimmed()
                    : QStringLiteral("error %1").arg(code);
    LocalFree(text);
    return out;
}

std::wstring native(const QString& path) {
    return QDir::toNativeSeparators(path).toStdWString();
}

// One argument as CommandLineToArgvW reads it back.
QString quoted_argument(const QString& arg) {
    if (!arg.isEmpty() && !arg.contains(QRegularExpression(QStringLiteral("[\\s\"]"))))
        return arg;
    QString out = QStringLiteral("\"");
    int backslashes = 0;
    for (QChar c : arg) {
        if (c == QLatin1Char('\\')) {
            ++backslashes;
            continue;
        }
        if (c == QLatin1Char('"'))
            out += QString(backslashes * 2 + 1, QLatin1Char('\\'));
        else
            out += QString(backslashes, QLatin1Char('\\'));
        backslashes = 0;
        out += c;
    }
    out += QString(backslashes * 2, QLatin1Char('\\'));
    return out + QLatin1Char('"');
}

} // namespace

QStringList restart_environment(const QStringList& environment) {
    QStringList out;
    for (const QString& entry : environment)
        if (entry.indexOf(QLatin1Char('=')) > 0 && !dropped(entry))
            out << entry;
    return out;
}

bool restart_detached(const QString& program, const QStringList& args, QString* error) {
    QString command = quoted_argument(QDir::toNativeSeparators(program));
    for (const QString& a : args)
        command += QLatin1Char(' ') + quoted_argument(a);
    std::wstring command_line = command.toStdWString();
    // The environment block: NUL-terminated entries, one more NUL at the end.
    std::wstring block;
    for (const QString& e :
         restart_environment(QProcessEnvironment::systemEnvironment().toStringList())) {
        block += e.toStdWString();
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    const std::wstring path = native(program);
    const std::wstring folder = native(QFileInfo(program).absolutePath());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP,
                        block.data(), folder.c_str(), &startup, &process)) {
        *error = system_text(GetLastError());
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

bool put_in_place(const QString& fresh, const QString& exe, QString* error) {
    const QFileInfo info(exe);
    QString old = info.absoluteDir().filePath(info.completeBaseName() + QStringLiteral(".old.exe"));
    if (QFileInfo::exists(old) && !QFile::remove(old))
        old = info.absoluteDir().filePath(
            info.completeBaseName() +
            QStringLiteral(".old-%1.exe").arg(QDateTime::currentSecsSinceEpoch()));
    const std::wstring exe_w = native(exe), old_w = native(old), fresh_w = native(fresh);
    if (!MoveFileExW(exe_w.c_str(), old_w.c_str(), MOVEFILE_WRITE_THROUGH)) {
        *error = system_text(GetLastError());
        return false;
    }
    if (!MoveFileExW(fresh_w.c_str(), exe_w.c_str(), MOVEFILE_WRITE_THROUGH)) {
        *error = system_text(GetLastError());
        // The running program keeps its own name, so the next start still finds it.
        MoveFileExW(old_w.c_str(), exe_w.c_str(), MOVEFILE_WRITE_THROUGH);
        return false;
    }
    return true;
}

bool is_package(const QString& path) {
    return QFileInfo(path).suffix().toLower() != QLatin1String("exe");
}

bool open_package(const QString& path, QString* error) {
    if (platform::shell_open(path))
        return true;
    *error = QStringLiteral("the shell did not open %1 (%2)")
                 .arg(QDir::toNativeSeparators(path), system_text(GetLastError()));
    return false;
}

} // namespace release
