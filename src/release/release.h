#pragma once
// Signed releases: the message a release signature covers, the file's digest, version order, the
// download-address rule, Ed25519 verification and the whole check of an offered update. Pure
// functions, callable from any thread.

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

#include "build_config.h"

namespace release {

// First line of every signed message; it names the message format.
inline const QString PREFIX = QStringLiteral("quorl-release-v1");
// The maker's Ed25519 public release key (Base64 of 32 bytes), set by the build.
inline const QString RELEASE_PUBLIC_KEY = QStringLiteral(VURN_BUILD_RELEASE_PUBLIC_KEY);
// This build replaces its own program file (the portable build); the system package leaves
// updates to the package manager.
inline constexpr bool SELF_UPDATE = VURN_BUILD_SELF_UPDATE;
// Files are hashed in blocks of this size.
inline constexpr qint64 DIGEST_BLOCK = 1048576;

// The five lines PREFIX, product, version, lower-case digest and decimal size, joined by line
// feeds, none at the end, as UTF-8.
QByteArray message(const QString& product, const QString& version, const QString& sha256_hex,
                   qint64 size);
// Lower-case hex SHA-256 of the file and its size; throws std::runtime_error when unreadable.
std::pair<QString, qint64> file_digest(const QString& path);
// Every run of decimal digits as a number, in order; (0) for a text without digits. A run too
// long for 64 bits counts as the largest number.
std::vector<quint64> version_tuple(const QString& text);
bool is_newer(const QString& candidate, const QString& current);
// The download is on the service itself: same host (ignoring case), the ports as written, https
// unless the service is a local one on plain http.
bool url_allowed(const QString& download_url, const QString& base_url);
// Strict standard Base64 (the alphabet, "=" only as the final padding); absent otherwise.
std::optional<QByteArray> strict_base64(const QString& text);
// Ed25519 (RFC 8032) over `data`: strict Base64, a 64-byte signature with S below the group
// order, a 32-byte key; a key or R that is not a curve point fails.
bool verify_message(const QByteArray& data, const QString& signature_b64,
                    const QString& public_key_b64);
// verify_message over message(product, version, sha256_hex, size).
bool verify_signature(const QString& product, const QString& version, const QString& sha256_hex,
                      qint64 size, const QString& signature_b64,
                      const QString& public_key_b64 = RELEASE_PUBLIC_KEY);

struct Verdict {
    bool ok = false;
    QString reason; // "ok", "pre", or why the update is refused
};
// The checks in their order, the first failure deciding; without `path` only those that need no
// file. Throws std::runtime_error when "size" is present but not a whole number, or the file
// cannot be read.
Verdict check_update(const QString& product, const QString& current_version,
                     const QJsonObject& update, const std::optional<QString>& path = {},
                     const QString& base_url = {},
                     const QString& public_key_b64 = RELEASE_PUBLIC_KEY);

// Whether `name` is a copy a self-update left beside the program file named `exe_name`: the stem
// with ".old" and anything ending in ".exe", the stem with ".new." and anything, or the full name
// with ".new".
bool is_left_over(const QString& name, const QString& exe_name);
// Deletes those files in the folder of `exe_path`; files that cannot be deleted stay. The number
// deleted.
int cleanup_old_versions(const QString& exe_path);
// At start in normal mode: the same for the running program file, only in the packaged program.
void cleanup_old_versions();

} // namespace release
