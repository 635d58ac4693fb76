#pragma once
// Where received files go, how a free final name is found, how sizes are written for people and
// which text goes with each way a transfer can end. Plain functions, callable from any thread.

#include <QString>

#include <cstdint>

namespace files {

// Subfolder of the user's download folder that receives files, in every mode.
inline const QString FOLDER_NAME = QStringLiteral("Quorl Vurn");

// The receiving folder: the user's download folder (XDG_DOWNLOAD_DIR, else the XDG_DOWNLOAD_DIR
// line of user-dirs.dirs, else ~/Downloads) with FOLDER_NAME appended. Created with its parents
// on every call; throws std::runtime_error when it cannot be created.
QString downloads_dir();

// `folder`/`name` when nothing of that name exists there (a dangling link counts as existing),
// else the first free "stem (N).ext" for N from 1 to 9999, else "stem (T).ext" with T the Unix
// time in seconds.
QString unique_path(const QString& folder, const QString& name);

// "0 B", "1023 B", "1,5 KB", "2,0 GB": binary units up to GB, one decimal, decimal comma.
QString human_size(std::int64_t bytes);

// The user's text for a transfer whose snapshot ended as "rejected", "cancelled" or "error"
// with `reason`; empty for every other state.
QString reason_text(const QString& state, const QString& reason);

} // namespace files
