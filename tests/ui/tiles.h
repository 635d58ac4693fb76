#pragma once
// Tiles made in the test: pictures encoded as the host would send them, and their headers.

#include "link/protocol.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <cstdint>
#include <cstdlib>

namespace tiles_testing {

inline constexpr int LAST = protocol::FLAG_LAST;
inline constexpr int CLEAR = protocol::FLAG_CLEAR;
inline constexpr int JPEG = protocol::FMT_JPEG;
inline constexpr int WEBP = protocol::FMT_WEBP;
inline constexpr int PNG = protocol::FMT_PNG;

// `format` is "jpeg", "webp" or "png"; the lossy ones at quality 95 (100: lossless WebP).
inline QByteArray encoded(const QImage& image, const char* format, int quality = 95) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, format == QByteArrayLiteral("png") ? -1 : quality);
    return bytes;
}

inline QImage solid(int w, int h, QRgb colour) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

inline protocol::TileHeader header(int mon_w, int mon_h, int x, int y, int w, int h, int fmt,
                                   int flags, std::uint32_t frame = 1) {
    return protocol::TileHeader{frame, mon_w, mon_h, x, y, w, h, fmt, flags};
}

// Every channel within `tolerance` (lossy formats).
inline bool near(QRgb a, QRgb b, int tolerance = 6) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance &&
           std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

} // namespace tiles_testing
