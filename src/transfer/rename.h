#pragma once
// Moving a finished partial file to its final name in one step, never over an existing file.

#include <QString>

namespace files {

enum class RenameResult { ok, exists, failed };

// Atomic rename that fails with `exists` when `to` is taken; the system's text goes to `error`.
RenameResult rename_no_replace(const QString& from, const QString& to, QString* error);

} // namespace files
