/*
 * Answers the system queries through the Win32 API, prints stacks as module and offset, and
 * replaces a file by way of a temporary one. There are two stack walkers: one for a running thread
 * that builds a QString, and one for a fault that works in stack buffers and hands each line to a
 * registered writer. That writer is the one piece of state kept between calls. The file writer
 * flushes and closes the temporary file before moving it over the target, and removes it when a
 * step that it checks fails.
 */
#include "app/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <windows.h>

#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

namespace {
// Reads the thread's last error, so a caller that cleans up first must put the failing step's code
// back.
[[noreturn]] void file_failure(const char* step, const QString& path) {
    throw std::runtime_error(std::string(step) + " " + path.toStdString() + ": error " +
                             std::to_string(GetLastError()));
}
} // namespace

QString executable_path() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            break;
        // A path that does not fit is cut and the buffer's full size returned, so only a smaller n
        // is a whole path. Otherwise the buffer doubles: 260, 520, 1040 characters.
        if (n < buffer.size())
            return QDir::fromNativeSeparators(QString::fromWCharArray(buffer.data(), n));
        buffer.resize(buffer.size() * 2);
    }
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    return {};
}

QString login_name() {
    wchar_t name[256 + 1];
    DWORD size = sizeof name / sizeof name[0];
    // On success size counts the terminating null too: "ana" gives 4, and 3 characters are copied.
    // A size of 1 is an empty name and falls through to the environment.
    if (GetUserNameW(name, &size) && size > 1)
        return QString::fromWCharArray(name, static_cast<int>(size - 1));
    return qEnvironmentVariable("USERNAME");
}

QString backtrace_text() {
    void* frames[64];
    const USHORT count = CaptureStackBackTrace(0, 64, frames, nullptr);
    QString text;
    for (USHORT i = 0; i < count; ++i) {
        HMODULE module = nullptr;
        wchar_t name[MAX_PATH] = L"?";
        // The reference count is left alone, so there is no handle to free. For an address outside
        // every module the handle stays null, and the line shows "?" with the whole address as
        // offset.
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCWSTR>(frames[i]), &module))
            GetModuleFileNameW(module, name, MAX_PATH);
        // The offset from the load address stays the same wherever the module is loaded:
        // 0x7ff612341234 in a module at 0x7ff612340000 prints as +0x1234.
        const auto offset =
            reinterpret_cast<quintptr>(frames[i]) - reinterpret_cast<quintptr>(module);
        text += QStringLiteral("  %1+0x%2\n")
                    .arg(QFileInfo(QString::fromWCharArray(name)).fileName())
                    .arg(offset, 0, 16);
    }
    return text;
}

namespace {

// Set before the filter is installed; on_fault calls it without a null check.
void (*g_fault_writer)(const char*) = nullptr;

// The stack is walked from the fault's own registers with the unwind tables, not from here:
// above this frame there are only the system's dispatch frames.
LONG WINAPI on_fault(EXCEPTION_POINTERS* info) {
    char line[512];
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    std::snprintf(line, sizeof line, "fault 0x%08lx at %p, thread %lu:\n",
                  static_cast<unsigned long>(record->ExceptionCode), record->ExceptionAddress,
                  static_cast<unsigned long>(GetCurrentThreadId()));
    g_fault_writer(line);
    // Unwinding overwrites the registers, so it works on a copy and leaves the fault's own record
    // intact for whoever handles it next.
    CONTEXT context = *info->ContextRecord;
    // A zero instruction pointer ends the walk; the limit of 64 ends it on a damaged stack that
    // would loop.
    for (int depth = 0; depth < 64 && context.Rip != 0; ++depth) {
        HMODULE module = nullptr;
        char name[MAX_PATH] = "?";
        if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               reinterpret_cast<LPCSTR>(context.Rip), &module))
            GetModuleFileNameA(module, name, MAX_PATH);
        const char* base = std::strrchr(name, '\\');
        std::snprintf(
            line, sizeof line, "  #%d %s+0x%llx\n", depth, base ? base + 1 : name,
            static_cast<unsigned long long>(context.Rip - reinterpret_cast<DWORD64>(module)));
        g_fault_writer(line);
        DWORD64 image = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &image, nullptr);
        if (!function) {
            // A leaf function: the return address is on top of the stack.
            context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp);
            // Drops the 8-byte return address just read, as the function's own return would have
            // done.
            context.Rsp += 8;
            continue;
        }
        void* handler_data = nullptr;
        DWORD64 frame = 0;
        // Turns context into the caller's registers, which the next round prints. No exception
        // handler is run for the frame.
        RtlVirtualUnwind(UNW_FLAG_NHANDLER, image, context.Rip, function, &context, &handler_data,
                         &frame, nullptr);
    }
    // The fault is only reported, not handled: the system's usual treatment of it goes on.
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

void report_faults(void (*write)(const char* text)) {
    // The writer must be in place before the filter can run.
    g_fault_writer = write;
    SetUnhandledExceptionFilter(on_fault);
}

void write_private_file(const QString& path, const QByteArray& bytes) {
    // A file in the user's profile is the user's alone by its inherited permissions; what matters
    // here is that a reader never sees half a file.
    const QString temp = path + QStringLiteral(".tmp%1").arg(GetCurrentProcessId());
    const std::wstring temp_w = QDir::toNativeSeparators(temp).toStdWString();
    const std::wstring target_w = QDir::toNativeSeparators(path).toStdWString();
    // Share mode 0 keeps others from opening the temporary file while it is being written;
    // CREATE_ALWAYS empties a leftover of the same name.
    HANDLE file = CreateFileW(temp_w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        file_failure("create", temp);
    auto abandon = [&](const char* step) {
        // Closing and deleting may change the last error, which file_failure reports.
        const DWORD saved = GetLastError();
        CloseHandle(file);
        DeleteFileW(temp_w.c_str());
        SetLastError(saved);
        file_failure(step, temp);
    };
    for (qsizetype written = 0; written < bytes.size();) {
        DWORD n = 0;
        // WriteFile takes a 32-bit length, so the data goes in pieces of at most 1 GiB: 2.5 GiB
        // makes three calls, of 1, 1 and 0.5.
        const DWORD chunk =
            static_cast<DWORD>(std::min<qsizetype>(bytes.size() - written, 1 << 30));
        if (!WriteFile(file, bytes.constData() + written, chunk, &n, nullptr))
            abandon("write");
        written += n;
    }
    if (!FlushFileBuffers(file))
        abandon("sync");
    // The handle was opened without sharing, so the move below would fail while it is open.
    CloseHandle(file);
    if (!MoveFileExW(temp_w.c_str(), target_w.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD saved = GetLastError();
        DeleteFileW(temp_w.c_str());
        SetLastError(saved);
        file_failure("rename", path);
    }
}

QString machine_guid() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                      KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return {};
    wchar_t value[128] = {};
    // The size is in bytes: 254 of 256, which leaves the last character zero. A registry string
    // may be stored without its terminator, and fromWCharArray below needs one.
    DWORD size = sizeof value - sizeof(wchar_t);
    DWORD type = 0;
    const LSTATUS status = RegQueryValueExW(key, L"MachineGuid", nullptr, &type,
                                            reinterpret_cast<LPBYTE>(value), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ)
        return {};
    return QString::fromWCharArray(value).trimmed();
}

QString known_downloads_folder() {
    PWSTR path = nullptr;
    QString out;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &path)) && path)
        out = QDir::fromNativeSeparators(QString::fromWCharArray(path));
    // The path is the caller's to free whether or not the call succeeded; null is allowed here.
    CoTaskMemFree(path);
    return out;
}

bool shell_open(const QString& path) {
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", native.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // Values above 32 mean success.
    return result > 32;
}

void declare_dpi_awareness() {
    // Looked up at run time: shcore.dll is missing before Windows 8.1.
    HMODULE shcore = LoadLibraryW(L"shcore.dll");
    if (!shcore)
        return;
    using SetAwareness = HRESULT(WINAPI*)(int);
    auto set = reinterpret_cast<SetAwareness>(
        reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness")));
    // Null when the library does not export the function; the process then keeps the awareness it
    // has.
    if (set)
        set(2); // PROCESS_PER_MONITOR_DPI_AWARE
}

} // namespace platform
