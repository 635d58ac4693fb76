/*
 * Builds and parses the messages of a link and derives the access proof. JSON goes through encode
 * and decode; pictures and file pieces get fixed binary headers that the pack and unpack functions
 * must lay out byte for byte alike. File names pass through repeated cleaning until they are
 * stable. For access, password_key turns a password and salt into a key, proof signs a nonce with
 * it, and verify recomputes that proof and compares. Parsers report bad input as an absent value,
 * while OpenSSL failures throw std::runtime_error.
 */
#include "link/protocol.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <QStringList>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace protocol {

namespace {

// Takes the oldest entry off this thread's OpenSSL error queue, so call it right after the failing
// function. ERR_error_string_n cuts the text to the buffer and terminates it.
[[noreturn]] void crypto_failure(const char* what) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error(std::string(what) + ": " + text);
}

// The buffer may start uninitialized because RAND_bytes either fills all of it or the function
// throws, so unfilled bytes don't reach a caller.
QByteArray random_bytes(int count) {
    QByteArray bytes(count, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1)
        crypto_failure("RAND_bytes");
    return bytes;
}

// Writes big-endian and keeps the low 16 bits: 1920 is 0x0780 and becomes 07 80, while 65536 would
// come out as 0. Callers must stay within 0 to 65535.
void put16(char* at, int value) {
    at[0] = static_cast<char>((value >> 8) & 0xff);
    at[1] = static_cast<char>(value & 0xff);
}

// Inverse of put16. The bytes must be unsigned: with a signed char, 0x80 would be read as -128 and
// spoil the sum.
int get16(const unsigned char* at) {
    return (at[0] << 8) | at[1];
}

} // namespace

QString encode(const QJsonObject& message) {
    return QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

std::optional<QJsonObject> decode(const QByteArray& utf8) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(utf8, &error);
    // Valid JSON with an array at the top is refused here as well, since callers expect an object.
    // A missing "t" yields an undefined value below, which is not a string, so it fails the same
    // test as a number would.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    QJsonObject message = doc.object();
    if (!message.value(QStringLiteral("t")).isString())
        return std::nullopt;
    return message;
}

std::optional<QJsonObject> decode(const QString& text) {
    return decode(text.toUtf8());
}

// Byte layout: magic 0-3, frame 4-7, six 16-bit fields 8-19, format 20, flags 21, data from 22.
// unpack_tile reads the same offsets, so change both together.
QByteArray pack_tile(std::uint64_t frame_id, int mon_w, int mon_h, int x, int y, int w, int h,
                     int fmt, int flags, const QByteArray& data) {
    QByteArray packet(HEADER_SIZE + data.size(), Qt::Uninitialized);
    char* p = packet.data();
    std::memcpy(p, MAGIC, 4);
    // The counter wraps after 2^32 frames: 4294967297 is sent as 1, so a receiver can't treat a
    // smaller number as older without allowing for the wrap.
    const auto frame = static_cast<std::uint32_t>(frame_id);
    p[4] = static_cast<char>(frame >> 24);
    p[5] = static_cast<char>((frame >> 16) & 0xff);
    p[6] = static_cast<char>((frame >> 8) & 0xff);
    p[7] = static_cast<char>(frame & 0xff);
    put16(p + 8, mon_w);
    put16(p + 10, mon_h);
    put16(p + 12, x);
    put16(p + 14, y);
    put16(p + 16, w);
    put16(p + 18, h);
    p[20] = static_cast<char>(fmt);
    p[21] = static_cast<char>(flags);
    if (!data.isEmpty())
        std::memcpy(p + HEADER_SIZE, data.constData(), static_cast<size_t>(data.size()));
    return packet;
}

std::optional<std::pair<TileHeader, QByteArray>> unpack_tile(const QByteArray& packet) {
    // The size is tested first, so memcmp and the fixed offsets below stay inside the packet. A
    // packet of exactly 22 bytes passes and gives empty data.
    if (packet.size() < HEADER_SIZE || std::memcmp(packet.constData(), MAGIC, 4) != 0)
        return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(packet.constData());
    TileHeader header;
    // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a first byte of
    // 0x80 or more would be shifted into the sign bit.
    header.frame = (std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) |
                   (std::uint32_t{p[6]} << 8) | std::uint32_t{p[7]};
    header.mon_w = get16(p + 8);
    header.mon_h = get16(p + 10);
    header.x = get16(p + 12);
    header.y = get16(p + 14);
    header.w = get16(p + 16);
    header.h = get16(p + 18);
    header.fmt = p[20];
    header.flags = p[21];
    // The fields are returned as sent, without comparing the rectangle with the monitor size or
    // the format with the known ones. sliced copies the data, so the result doesn't depend on the
    // packet staying alive.
    return std::make_pair(header, packet.sliced(HEADER_SIZE));
}

// The header is 8 bytes, so a full chunk of 32768 data bytes makes a packet of 32776. The data
// length is not stored: the receiver takes it from the packet size.
QByteArray pack_chunk(std::uint64_t id, const QByteArray& data) {
    QByteArray packet(FILE_CHUNK_HEADER + data.size(), Qt::Uninitialized);
    char* p = packet.data();
    std::memcpy(p, FILE_MAGIC, 4);
    const auto low = static_cast<std::uint32_t>(id);
    p[4] = static_cast<char>(low >> 24);
    p[5] = static_cast<char>((low >> 16) & 0xff);
    p[6] = static_cast<char>((low >> 8) & 0xff);
    p[7] = static_cast<char>(low & 0xff);
    if (!data.isEmpty())
        std::memcpy(p + FILE_CHUNK_HEADER, data.constData(), static_cast<size_t>(data.size()));
    return packet;
}

std::optional<std::pair<std::uint32_t, QByteArrayView>> unpack_chunk(const QByteArray& packet) {
    if (packet.size() < FILE_CHUNK_HEADER || std::memcmp(packet.constData(), FILE_MAGIC, 4) != 0)
        return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(packet.constData());
    const std::uint32_t id = (std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) |
                             (std::uint32_t{p[6]} << 8) | std::uint32_t{p[7]};
    // The view points into the caller's buffer, so it must be used or copied before the packet is
    // changed or destroyed.
    return std::make_pair(id, QByteArrayView(packet).sliced(FILE_CHUNK_HEADER));
}

namespace {

// Covers control characters below 32, DEL and the punctuation Windows refuses in names. The rule
// is the same on each platform, so a name cleaned on Linux also works on Windows.
bool forbidden(QChar c) {
    static const QString windows = QStringLiteral("<>:\"/\\|?*");
    return c.unicode() < 32 || c.unicode() == 127 || windows.contains(c);
}

bool reserved(const QString& word) {
    // Built on the first call; C++ guards the initialization of a function's static, so concurrent
    // first calls are fine. The list is upper case, which is why the word is converted before the
    // lookup.
    static const QStringList names = [] {
        QStringList list{"CON", "PRN", "AUX", "NUL"};
        for (int i = 1; i <= 9; ++i)
            list << QStringLiteral("COM%1").arg(i) << QStringLiteral("LPT%1").arg(i);
        return list;
    }();
    return names.contains(word.toUpper());
}

// Strips any character found in chars from the chosen ends. The start < end checks stop the scan
// when the whole text is stripped, giving an empty string.
QString trim_chars(QString text, const QString& chars, bool front, bool back) {
    qsizetype start = 0;
    qsizetype end = text.size();
    while (front && start < end && chars.contains(text[start]))
        ++start;
    while (back && end > start && chars.contains(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

// The first `n` UTF-16 units, one fewer where the cut would split a surrogate pair.
QString left_whole(const QString& text, qsizetype n) {
    if (n < text.size() && n > 0 && text.at(n - 1).isHighSurrogate())
        --n;
    return text.left(n);
}

// Drops whole characters from the end of `stem` until the name fits FILE_NAME_BYTES_MAX, keeping
// at least one character.
QString fit_bytes(QString stem, qsizetype other_bytes) {
    // The UTF-8 size is counted once and then reduced by each dropped character, which avoids
    // re-encoding the stem every round. With no extension, 180 two-byte letters are 360 bytes;
    // dropping 69 leaves 111 letters and 222 bytes, under the limit of 223.
    qsizetype bytes = stem.toUtf8().size() + other_bytes;
    while (bytes > FILE_NAME_BYTES_MAX && stem.size() > 1) {
        const qsizetype n = stem.size() >= 2 && stem.at(stem.size() - 1).isLowSurrogate() ? 2 : 1;
        bytes -= stem.right(n).toUtf8().size();
        stem.chop(n);
    }
    return stem;
}

QString trim_dots(const QString& text) {
    return trim_chars(text, QStringLiteral("."), true, true);
}

// One pass of the cleaning rules.
QString clean_name(const QString& name) {
    QString base = name;
    // Both separators count on every platform, so a Windows path arriving on Linux loses its
    // folders too: "docs\a:b.txt" becomes "a:b.txt" here and "a_b.txt" after the loop.
    base.replace(QLatin1Char('\\'), QLatin1Char('/'));
    base = base.mid(base.lastIndexOf(QLatin1Char('/')) + 1);
    for (QChar& c : base) {
        if (forbidden(c))
            c = QLatin1Char('_');
    }
    base = trim_dots(base.trimmed()).trimmed();
    if (base.isEmpty())
        base = QStringLiteral("file");

    // The last dot splits the name, so "con.tar.gz" has the stem "con.tar". The device check then
    // looks at the part before the first dot, "con", and the result is "_con.tar.gz".
    const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
    QString stem = dot < 0 ? base : base.left(dot);
    QString ext = dot < 0 ? QString() : base.mid(dot + 1);
    const bool has_ext = dot >= 0;
    // Windows ignores blanks at the end of a device name: "CON .txt" is the console too.
    if (reserved(stem.section(QLatin1Char('.'), 0, 0).trimmed()))
        stem.prepend(QLatin1Char('_'));
    ext = left_whole(ext, 20);
    // One character is set aside for the dot even when there is no extension: "txt" leaves 180 - 3
    // - 1 = 176 for the stem, no extension leaves 179.
    const qsizetype room = std::max<qsizetype>(1, FILE_NAME_MAX - ext.size() - 1);
    stem = left_whole(stem, room);
    // Characters are cut before bytes, and the extension's bytes and its dot count against the
    // byte limit. Trimming must come last, because either cut can leave a blank or dot at the
    // stem's end.
    stem = fit_bytes(stem, has_ext ? ext.toUtf8().size() + 1 : 0);
    stem = trim_chars(stem, QStringLiteral(" ."), false, true);
    if (stem.isEmpty())
        stem = QStringLiteral("file");
    return has_ext ? stem + QLatin1Char('.') + ext : stem;
}

} // namespace

QString safe_name(const QString& name) {
    // Trimming "CON .txt" leaves a device name, trimming ". .x" a leading dot, cutting an extension
    // a trailing blank: the rules run again until nothing changes. A pass only shortens the name,
    // except for one "_" in front of a device name and "file" for nothing left, so it settles
    // within a few passes; the bound only guards the loop.
    constexpr int passes = 8;
    // For example "a. ." loses its last dot and then the blank, giving "a."; the second pass gives
    // "a", and the third changes nothing and ends the loop.
    QString out = clean_name(name);
    for (int pass = 1; pass < passes; ++pass) {
        QString again = clean_name(out);
        if (again == out)
            break;
        out = std::move(again);
    }
    return out;
}

// The same inputs give the same key, and length sets its size in bytes. The rounds must be
// positive, since the cast would turn -1 into 4294967295.
QByteArray pbkdf2_sha256(const QByteArray& secret, const QByteArray& salt, int rounds, int length) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr),
                                                          EVP_KDF_free);
    if (!kdf)
        crypto_failure("PBKDF2");
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                  EVP_KDF_CTX_free);
    if (!ctx)
        crypto_failure("PBKDF2");
    // OSSL_PARAM wants writable pointers, and calling data() detaches these copies from the
    // caller's arrays, so the wipe below leaves the caller's secret intact.
    QByteArray secret_copy = secret;
    QByteArray salt_copy = salt;
    auto iterations = static_cast<unsigned int>(rounds);
    char digest[] = "SHA256";
    // The parameters hold pointers, not values: the copies, iterations and digest must live until
    // EVP_KDF_derive returns. A size of 0 for the digest lets OpenSSL measure the string.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, secret_copy.data(),
                                          static_cast<size_t>(secret_copy.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_copy.data(),
                                          static_cast<size_t>(salt_copy.size())),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end()};
    QByteArray key(length, Qt::Uninitialized);
    const int ok = EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(key.data()),
                                  static_cast<size_t>(key.size()), params);
    // Done before the result is checked, so the copy of the secret is wiped on failure too.
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed.
    OPENSSL_cleanse(secret_copy.data(), static_cast<size_t>(secret_copy.size()));
    if (ok != 1)
        crypto_failure("PBKDF2");
    return key;
}

QByteArray hmac_sha256(const QByteArray& key, const QByteArray& data) {
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                          EVP_MAC_free);
    if (!mac)
        crypto_failure("HMAC");
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                  EVP_MAC_CTX_free);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t length = 0;
    // The chain stops at the first failure, so a null context is not passed on. EVP_MAC_final
    // stores the real length, 32 for SHA-256, in a buffer big enough for any digest.
    if (!ctx ||
        EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.constData()),
                     static_cast<size_t>(key.size()), params) != 1 ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.constData()),
                       static_cast<size_t>(data.size())) != 1 ||
        EVP_MAC_final(ctx.get(), out, &length, sizeof out) != 1)
        crypto_failure("HMAC");
    return QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(length));
}

// Two sides get the same key only with the same password bytes, salt, rounds and key size, so
// changing either constant breaks agreement with a peer that uses the old one.
QByteArray password_key(const QString& password, const QByteArray& salt) {
    return pbkdf2_sha256(password.toUtf8(), salt, PBKDF2_ROUNDS, KEY_SIZE);
}

QByteArray new_salt() {
    return random_bytes(SALT_SIZE);
}

QByteArray new_nonce() {
    return random_bytes(NONCE_SIZE);
}

QString proof(const QByteArray& key, const QByteArray& nonce) {
    return QString::fromLatin1(hmac_sha256(key, nonce).toHex());
}

// Recomputes the proof instead of decoding the given text, so malformed hex needs no handling of
// its own: it simply doesn't match.
bool verify(const QByteArray& key, const QByteArray& nonce, const QString& given) {
    const QByteArray expected = proof(key, nonce).toLatin1();
    const QByteArray received = given.toLower().toUtf8();
    // CRYPTO_memcmp needs equal lengths, and returning early reveals nothing secret, since a proof
    // has 64 characters whatever the key.
    if (received.size() != expected.size())
        return false;
    return CRYPTO_memcmp(expected.constData(), received.constData(),
                         static_cast<size_t>(expected.size())) == 0;
}

} // namespace protocol
