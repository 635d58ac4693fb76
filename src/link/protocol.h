#pragma once
// What travels between the two computers: channel labels, JSON control messages, the binary
// tile packet and the access-password key and proof. Constants and pure functions only; safe
// from any thread.

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>

namespace protocol {

inline constexpr char CTL_CHANNEL[] = "ctl";
inline constexpr char FRAME_CHANNEL[] = "frame";
inline constexpr char FILE_CHANNEL[] = "file";
// Longer messages are dropped on every channel (bytes of a binary, characters of a text message).
inline constexpr qsizetype MAX_MESSAGE = 8'000'000;

inline constexpr char MAGIC[] = "VURN"; // the first four bytes of a tile packet
inline constexpr int HEADER_SIZE = 22;
inline constexpr int FMT_JPEG = 1;
inline constexpr int FMT_WEBP = 2;
inline constexpr int FMT_PNG = 3;
inline constexpr int FLAG_LAST = 1;  // last tile of its frame: the viewer may repaint
inline constexpr int FLAG_CLEAR = 2; // first tile of a fresh picture
// A video packet: the tile header over a full-width band of the frame with this format, its data
// one H.264 access unit (Annex B) of that band's stream (each band its own stream, keyed by its
// rectangle). Sent only to a viewer that announced the format.
inline constexpr int FMT_H264 = 4;
inline constexpr int FLAG_KEY = 4; // a video packet that starts the stream (a key frame)
// The optional list of video formats a side can use: in the host's "hello" and "ok" (what it can
// encode), and the viewer's answer, a "codecs" message (what it can decode of those). A peer that
// announces none gets tiles only.
inline constexpr char CODECS[] = "codecs";
inline constexpr int FILES_VERSION = 1;

// The file channel: a chunk packet is FILE_MAGIC, the big-endian 32-bit transfer id, then at most
// FILE_CHUNK bytes of file data.
inline constexpr char FILE_MAGIC[] = "VUFD";
inline constexpr int FILE_CHUNK_HEADER = 8;
inline constexpr qsizetype FILE_CHUNK = 32768;
inline constexpr qint64 FILE_MAX = 2147483648; // largest file; exactly this size is allowed
// The sender waits while more than this is queued on the file channel...
inline constexpr qint64 FILE_BUFFER_HIGH = 131072;
// ...or on the frame channel, so that files use only capacity the picture leaves.
inline constexpr qint64 FILE_FRAME_YIELD = 262144;
inline constexpr qsizetype FILE_TEXT_MAX = 4096; // longer text messages are dropped unread
inline constexpr qsizetype FILE_NAME_MAX =
    180; // longest safe file name, in characters (NAME_MAX is taken by <limits.h>)
// Longest safe file name in UTF-8 bytes. Linux takes 255 bytes per name, so 180 Cyrillic letters
// would not fit, and the receiver's hidden partial file adds a dot before the name and
// ".ID-N.vurn-part" after it (id up to 16 digits, N up to 99).
inline constexpr qsizetype FILE_NAME_BYTES_MAX = 255 - 32;

inline constexpr int PBKDF2_ROUNDS = 120'000;
inline constexpr int KEY_SIZE = 32; // SHA-256 digest
inline constexpr int SALT_SIZE = 16;
inline constexpr int NONCE_SIZE = 24;

// Compact JSON ("," and ":" without blanks), non-ASCII characters as themselves.
QString encode(const QJsonObject& message);
// The object, or absent for text that is not JSON, not an object, or has no textual "t".
std::optional<QJsonObject> decode(const QString& text);
std::optional<QJsonObject> decode(const QByteArray& utf8);

struct TileHeader {
    std::uint32_t frame = 0;
    int mon_w = 0;
    int mon_h = 0;
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    int fmt = 0;
    int flags = 0;
    bool operator==(const TileHeader&) const = default;
};

// The 22-byte big-endian header followed by `data`; only the low 32 bits of `frame_id` are kept.
QByteArray pack_tile(std::uint64_t frame_id, int mon_w, int mon_h, int x, int y, int w, int h,
                     int fmt, int flags, const QByteArray& data);
// Header and image bytes, or absent when shorter than the header or without the magic.
std::optional<std::pair<TileHeader, QByteArray>> unpack_tile(const QByteArray& packet);

// The chunk packet of a file transfer; the id is taken modulo 2^32.
QByteArray pack_chunk(std::uint64_t id, const QByteArray& data);
// Id and data, or absent when shorter than the 8-byte header or without the magic. The data is a
// view into `packet`, not a copy: a chunk is 32 KiB and the receiver handles thousands a second.
std::optional<std::pair<std::uint32_t, QByteArrayView>> unpack_chunk(const QByteArray& packet);

// A bare file name that can be created on Windows and Linux: no folder part, no forbidden or
// control characters, no leading or trailing dots and blanks, no device name, at most FILE_NAME_MAX
// characters (extension at most 20) and FILE_NAME_BYTES_MAX bytes, never half a surrogate pair;
// "file" when nothing is left.
QString safe_name(const QString& name);

// The primitives behind the key and the proof.
QByteArray pbkdf2_sha256(const QByteArray& secret, const QByteArray& salt, int rounds, int length);
QByteArray hmac_sha256(const QByteArray& key, const QByteArray& data);

// PBKDF2-HMAC-SHA256 of the password's UTF-8 bytes, PBKDF2_ROUNDS rounds, 32 bytes. Takes tens
// of milliseconds: keep it off the GUI thread where the caller can.
QByteArray password_key(const QString& password, const QByteArray& salt);
// Fresh bytes from the system's cryptographic random source.
QByteArray new_salt();
QByteArray new_nonce();
// HMAC-SHA256 of the nonce with the key, as 64 lowercase hex characters.
QString proof(const QByteArray& key, const QByteArray& nonce);
// True when `given`, lowercased, equals proof(key, nonce); compared in constant time.
bool verify(const QByteArray& key, const QByteArray& nonce, const QString& given);

} // namespace protocol
