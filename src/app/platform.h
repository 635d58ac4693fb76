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
} // namespace platform
