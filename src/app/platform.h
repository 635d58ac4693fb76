#pragma once
// Small operating-system queries of the shell; one implementation file per platform.

#include <QByteArray>
#include <QString>

namespace platform {

// Full path of the running executable, symbolic links resolved.
QString executable_path();
// Login name of the current user, empty when it cannot be determined.
QString login_name();
// The calling thread's stack, one frame a line, for crash reports.
QString backtrace_text();
// Replaces `path` with `bytes` in a file readable by the owner only, from its first byte on: a
// private temporary file in the same folder, renamed over the old one. Throws std::runtime_error.
void write_private_file(const QString& path, const QByteArray& bytes);

#if defined(_WIN32)
// The registry's MachineGuid (64-bit view of HKLM\SOFTWARE\Microsoft\Cryptography); empty when
// it cannot be read.
QString machine_guid();
// The shell's Downloads known folder; empty on any failure.
QString known_downloads_folder();
// Opens a file with its default program, or a folder in the file manager; false when the shell
// refused.
bool shell_open(const QString& path);
// Declares the process per-monitor DPI aware, so that screen coordinates are physical pixels;
// any failure is ignored (older systems).
void declare_dpi_awareness();
// From now on a fault no handler takes (an access violation, say) first writes the faulting
// thread's stack, one module and offset a line, through `write` (raw text: the process may be in
// no state to allocate). Wine's own crash report names no frames of the program.
void report_faults(void (*write)(const char* text));
#endif
} // namespace platform
