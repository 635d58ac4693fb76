/*
 * Renames a file through MoveFileExW and translates the system's error code into the shared
 * result, with a readable message when the caller passes a place for it.
 */
#include "transfer/rename.h"

#include <QDir>

#include <windows.h>

namespace files {

RenameResult rename_no_replace(const QString& from, const QString& to, QString* error) {
    // Without MOVEFILE_REPLACE_EXISTING the move refuses a taken name, atomically on one volume.
    const std::wstring src = QDir::toNativeSeparators(from).toStdWString();
    const std::wstring dst = QDir::toNativeSeparators(to).toStdWString();
    // Write-through makes the call wait until the move is on disk. Copying is not allowed by the
    // flags, so a move to another volume fails.
    if (MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_WRITE_THROUGH))
        return RenameResult::ok;
    // Read before any other system call can replace the code.
    const DWORD code = GetLastError();
    if (error) {
        // The system allocates this buffer, so it is released with LocalFree; it stays null if no
        // message is found, and the number is reported instead.
        wchar_t* text = nullptr;
        const DWORD n =
            FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        *error = n ? QString::fromWCharArray(text, static_cast<int>(n)).trimmed()
                   : QStringLiteral("error %1").arg(code);
        LocalFree(text);
    }
    return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS ? RenameResult::exists
                                                                     : RenameResult::failed;
}

} // namespace files
