/*
 * Decides whether an offered update may be installed, and clears away the files that earlier
 * updates left behind. check_update judges the record alone first (version, format, address,
 * presence of a signature) and reads the downloaded file only when it is given a path. Then
 * file_digest hashes the file, verify_signature rebuilds the signed text from that digest and
 * size, and verify_message checks it with OpenSSL. A refusal comes back as a Verdict with a
 * reason, while an unreadable file or an unusable size is thrown. No changing state is shared
 * between calls.
 */
#include "release/release.h"

#include "app/appenv.h"
#include "app/received.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <QRegularExpression>
#include <QUrl>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <stdexcept>

namespace release {

namespace {

constexpr int SIGNATURE_BYTES = 64;
constexpr int KEY_BYTES = 32;
// The order of the Ed25519 group, L = 2^252 + 27742317777372353535851937790883648493, in the
// little-endian byte order of an encoded scalar (RFC 8032 §5.1).
constexpr std::array<unsigned char, 32> GROUP_ORDER = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// RFC 8032 §5.1.7: S must be below L, so that one message has one valid signature.
bool scalar_below_order(const unsigned char* s) {
    // Index 31 is the most significant byte, so the first difference from the top decides. A top
    // byte of 0x0f is below 0x10 and accepted at once. With 0x10 the loop goes on to bytes 30 to
    // 16, where L holds zeros and a non-zero byte makes S too large.
    for (int i = 31; i >= 0; --i) {
        if (s[i] != GROUP_ORDER[static_cast<std::size_t>(i)])
            return s[i] < GROUP_ORDER[static_cast<std::size_t>(i)];
    }
    return false; // equal to L
}

// These deleters let unique_ptr free the OpenSSL objects on every early return.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The lengths are checked by verify_message beforehand. Failure to build the key or the context
// counts as a failed verification, so the caller needs no separate error path.
bool ed25519_verify(const QByteArray& key, const QByteArray& signature, const QByteArray& data) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
        static_cast<size_t>(key.size())));
    if (!pkey)
        return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 does its own hashing. For the same reason the
    // message goes in with one EVP_DigestVerify call instead of piece by piece. That call can also
    // return a negative number on errors, hence the comparison with 1 rather than a test for
    // non-zero.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // A key that is not a curve point fails here too.
    return EVP_DigestVerify(ctx.get(),
                            reinterpret_cast<const unsigned char*>(signature.constData()),
                            static_cast<size_t>(signature.size()),
                            reinterpret_cast<const unsigned char*>(data.constData()),
                            static_cast<size_t>(data.size())) == 1;
}

// A version may arrive as a JSON number, so 2 becomes "2". Anything else, such as null, a boolean
// or a missing field, gives an empty text, which check_update refuses as "no_version".
QString text_of(const QJsonValue& value) {
    if (value.isString())
        return value.toString();
    if (value.isDouble())
        return value.toVariant().toString();
    return {};
}

// "size" as a whole number; throws when it is something else.
qint64 whole_size(const QJsonValue& value) {
    // Numbers and texts are both accepted; a boolean, array or object leaves this empty and so
    // throws.
    std::optional<qint64> size;
    if (value.isDouble())
        size = received::exact_integer(value);
    else if (value.isString())
        size = received::integer(value);
    if (!size)
        throw std::runtime_error("size is not a whole number");
    return *size;
}

// Expects a host already in lower case, since these comparisons are case-sensitive; url_allowed
// lowers it first.
bool local_host(const QString& host) {
    return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") ||
           host.endsWith(QLatin1String(".test"));
}

} // namespace

QByteArray message(const QString& product, const QString& version, const QString& sha256_hex,
                   qint64 size) {
    // Only the digest's case is evened out; product and version go in exactly as given. A line
    // feed inside a version would shift the boundaries between the fields, which is why
    // check_update refuses one before it gets here.
    return QStringList{PREFIX, product, version, sha256_hex.toLower(), QString::number(size)}
        .join(QLatin1Char('\n'))
        .toUtf8();
}

std::pair<QString, qint64> file_digest(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(("cannot read " + path + ": " + file.errorString()).toStdString());
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
    // Left unfilled because read overwrites it; only the first `got` bytes are ever hashed.
    QByteArray block(DIGEST_BLOCK, Qt::Uninitialized);
    qint64 size = 0;
    for (;;) {
        // A negative result is a read error and zero is the end of the file. Treating both as the
        // end would return the digest of a truncated file.
        const qint64 got = file.read(block.data(), block.size());
        if (got < 0)
            throw std::runtime_error(
                ("cannot read " + path + ": " + file.errorString()).toStdString());
        if (got == 0)
            break;
        EVP_DigestUpdate(ctx.get(), block.constData(), static_cast<size_t>(got));
        // Counted from the bytes hashed, not asked of the file system, so size and digest describe
        // the same data even if the file changes meanwhile.
        size += got;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    return {
        QString::fromLatin1(
            QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length)).toHex()),
        size};
}

std::vector<quint64> version_tuple(const QString& text) {
    static const QRegularExpression digits(QStringLiteral("[0-9]+"));
    std::vector<quint64> out;
    // Everything between the digit runs only separates them: "1.10-rc2" gives (1, 10, 2).
    for (const QRegularExpressionMatch& m : digits.globalMatch(text)) {
        bool ok = false;
        const quint64 n = m.captured().toULongLong(&ok);
        // A failed conversion yields 0, which would sort an enormous number below all others, so
        // the maximum stands in.
        out.push_back(ok ? n : std::numeric_limits<quint64>::max());
    }
    if (out.empty())
        out.push_back(0);
    return out;
}

bool is_newer(const QString& candidate, const QString& current) {
    // Element by element; a list that starts the other is the smaller one.
    return version_tuple(candidate) > version_tuple(current);
}

bool url_allowed(const QString& download_url, const QString& base_url) {
    const QUrl download(download_url, QUrl::StrictMode);
    const QUrl base(base_url, QUrl::StrictMode);
    if (!download.isValid() || !base.isValid())
        return false; // a malformed port among others
    const QString scheme = download.scheme().toLower();
    // Plain http needs both addresses to use it and the service host to be local. A local service
    // may still offer an https download.
    const bool plain_local = local_host(base.host().toLower()) &&
                             base.scheme().toLower() == QLatin1String("http") &&
                             scheme == QLatin1String("http");
    if (scheme != QLatin1String("https") && !plain_local)
        return false;
    // The empty host is refused on its own, since two empty hosts would compare equal.
    if (download.host().isEmpty() || download.host().compare(base.host(), Qt::CaseInsensitive) != 0)
        return false;
    return download.port() == base.port();
}

std::optional<QByteArray> strict_base64(const QString& text) {
    // Groups of four, then at most one padded group: "AAE=" passes, "AAE" does not. \z is used
    // because $ would also accept a trailing line feed. Empty text matches and decodes to no
    // bytes, which the length checks in verify_message then refuse.
    static const QRegularExpression alphabet(
        QStringLiteral("\\A(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?\\z"));
    if (!alphabet.match(text).hasMatch())
        return std::nullopt;
    auto decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

bool verify_message(const QByteArray& data, const QString& signature_b64,
                    const QString& public_key_b64) {
    const std::optional<QByteArray> signature = strict_base64(signature_b64);
    const std::optional<QByteArray> key = strict_base64(public_key_b64);
    if (!signature || !key || signature->size() != SIGNATURE_BYTES || key->size() != KEY_BYTES)
        return false;
    // The signature is 32 bytes of R followed by 32 bytes of S, so S starts at offset 32. The
    // length check above must come first, or this would read past the end.
    if (!scalar_below_order(reinterpret_cast<const unsigned char*>(signature->constData()) + 32))
        return false;
    return ed25519_verify(*key, *signature, data);
}

bool verify_signature(const QString& product, const QString& version, const QString& sha256_hex,
                      qint64 size, const QString& signature_b64, const QString& public_key_b64) {
    return verify_message(message(product, version, sha256_hex, size), signature_b64,
                          public_key_b64);
}

Verdict check_update(const QString& product, const QString& current_version,
                     const QJsonObject& update, const std::optional<QString>& path,
                     const QString& base_url, const QString& public_key_b64) {
    const QString version = text_of(update.value(QStringLiteral("version")));
    if (version.isEmpty() || version.contains(QLatin1Char('\n')))
        return {false, QStringLiteral("no_version")};
    // An older or equal version is refused even if its signature is genuine, so a past release
    // cannot be offered again as an update.
    if (!is_newer(version, current_version))
        return {false, QStringLiteral("not_newer")};
    const QJsonValue format = update.value(QStringLiteral("signed_message_version"));
    // Missing or null means the one format that message() builds. Any other value, even the number
    // 1, is refused.
    if (!format.isUndefined() && !format.isNull() && format != QJsonValue(QStringLiteral("v1")))
        return {false, QStringLiteral("unknown_format")};
    // An empty base_url skips the address rule. With one set, a missing download_url becomes an
    // empty, invalid address and is refused.
    if (!base_url.isEmpty() &&
        !url_allowed(update.value(QStringLiteral("download_url")).toString(), base_url))
        return {false, QStringLiteral("bad_url")};
    const QString signature = update.value(QStringLiteral("signature")).toString();
    if (signature.isEmpty())
        return {false, QStringLiteral("unsigned")};
    // The signature is only known to be present at this point, because the signed text needs the
    // file's digest. "pre" therefore allows a download, not an installation; that takes another
    // call with the path.
    if (!path)
        return {true, QStringLiteral("pre")};

    const auto [digest, size] = file_digest(*path);
    const QString expected = update.value(QStringLiteral("sha256")).toString().toLower();
    if (expected.isEmpty() || expected != digest)
        return {false, QStringLiteral("sha256_mismatch")};
    // A missing, null or empty size skips this comparison only; the signature still covers the
    // real size.
    const QJsonValue given = update.value(QStringLiteral("size"));
    const bool size_given = !given.isUndefined() && !given.isNull() &&
                            !(given.isString() && given.toString().isEmpty());
    if (size_given && whole_size(given) != size)
        return {false, QStringLiteral("size_mismatch")};
    // Always what the file itself gives, never the record's values.
    if (!verify_signature(product, version, digest, size, signature, public_key_b64))
        return {false, QStringLiteral("bad_signature")};
    return {true, QStringLiteral("ok")};
}

bool is_left_over(const QString& name, const QString& exe_name) {
    // For "app.exe" the stem is "app", which matches "app.old.exe", "app.old-1700000000.exe" and
    // "app.new.part". The 8 below is the length of ".old" plus ".exe".
    const QString stem = QFileInfo(exe_name).completeBaseName();
    if (name.startsWith(stem + QLatin1String(".old")) && name.endsWith(QLatin1String(".exe")) &&
        name.size() >= stem.size() + 8)
        return true;
    if (name.startsWith(stem + QLatin1String(".new.")))
        return true;
    return name == exe_name + QLatin1String(".new");
}

int cleanup_old_versions(const QString& exe_path) {
    const QFileInfo exe(exe_path);
    QDir folder = exe.absoluteDir();
    int removed = 0;
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        // The tests run left to right, so remove is reached only for a matching name other than
        // the program's own. A failed deletion is just not counted.
        if (name != exe.fileName() && is_left_over(name, exe.fileName()) && folder.remove(name))
            ++removed;
    }
    return removed;
}

void cleanup_old_versions() {
    if (appenv::FROZEN)
        cleanup_old_versions(QCoreApplication::applicationFilePath());
}

} // namespace release
