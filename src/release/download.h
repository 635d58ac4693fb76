#pragma once
// Fetching a release file: the whole file at `path`, or an exception and no file. Blocking; for
// background jobs only.

#include <QString>

#include <optional>

namespace release {

inline constexpr long DOWNLOAD_CONNECT_TIMEOUT_S = 10;
// A download that moves less than a byte a second for this long has stalled.
inline constexpr long DOWNLOAD_STALL_S = 60;
// No release file is larger; a record naming its size caps the download there instead.
inline constexpr qint64 DOWNLOAD_MAX_BYTES = 1024LL * 1024 * 1024;

// Writes the body of a 200 answer for `url` to `path`, replacing it. Redirects are not followed:
// the address rule vetted this address only. Throws std::runtime_error with the reason.
void download_file(const QString& url, const QString& path, std::optional<qint64> expected_size);

} // namespace release
