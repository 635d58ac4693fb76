#include "ui/viewer/frame_image.h"

#include "app/spares.h"
#include "video/h264.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>

#include <turbojpeg.h>
#include <webp/decode.h>

#include <cstring>

namespace viewer {

namespace {

// RGB32 is 0xffRRGGBB per pixel, so its bytes in memory depend on the byte order.
constexpr bool LITTLE_ENDIAN_PIXELS = Q_BYTE_ORDER == Q_LITTLE_ENDIAN;
// The alpha formats, because they promise 0xff in the fourth byte (the X formats do not).
constexpr int TJ_PIXELS = LITTLE_ENDIAN_PIXELS ? TJPF_BGRA : TJPF_ARGB;

// A decompressor; one for each decoding thread at a time (tiles are decoded on the GUI thread
// and on job threads).
struct Jpeg {
    tjhandle handle = tjInitDecompress();
    ~Jpeg() {
        if (handle)
            tjDestroy(handle);
    }
    Jpeg() = default;
    Jpeg(const Jpeg&) = delete;
    Jpeg& operator=(const Jpeg&) = delete;
};

spares::Pool<Jpeg>::Lease jpeg() {
    static spares::Pool<Jpeg> pool;
    return pool.take();
}

const auto* bytes_of(const QByteArray& data) {
    return reinterpret_cast<const unsigned char*>(data.constData());
}

// What the header of a JPEG or WebP tile says, read without decoding the pixels.
struct Info {
    int width = 0;
    int height = 0;
    bool alpha = false;
};

std::optional<Info> probe(int fmt, const QByteArray& data) {
    Info info;
    if (fmt == protocol::FMT_JPEG) {
        int subsampling = 0;
        int colours = 0;
        const auto lease = jpeg();
        const tjhandle handle = lease->handle;
        if (!handle ||
            tjDecompressHeader3(handle, bytes_of(data), static_cast<unsigned long>(data.size()),
                                &info.width, &info.height, &subsampling, &colours) != 0)
            return std::nullopt;
    } else if (fmt == protocol::FMT_WEBP) {
        WebPBitstreamFeatures features;
        if (WebPGetFeatures(bytes_of(data), static_cast<size_t>(data.size()), &features) !=
            VP8_STATUS_OK)
            return std::nullopt;
        info = {features.width, features.height, features.has_alpha != 0};
    } else {
        return std::nullopt;
    }
    // Nothing larger fits any frame; refusing it keeps a hostile header from a huge allocation.
    if (info.width <= 0 || info.height <= 0 || info.width > MAX_SIDE || info.height > MAX_SIDE)
        return std::nullopt;
    return info;
}

// Decodes a probed JPEG or WebP into 32-bit pixels at `out`, rows `stride` bytes apart. A WebP
// with transparency keeps its alpha (non-premultiplied); everything else comes out opaque.
bool decode_to(int fmt, const QByteArray& data, const Info& info, uchar* out, qsizetype stride) {
    if (fmt == protocol::FMT_JPEG) {
        // The accurate transform: the fast one is off by up to 12 levels at sharp edges (text),
        // for a few per cent of the time. A warning (a truncated stream, say) still leaves a
        // whole picture, as other decoders do.
        const auto lease = jpeg();
        const tjhandle handle = lease->handle;
        if (!handle)
            return false;
        return tjDecompress2(handle, bytes_of(data), static_cast<unsigned long>(data.size()), out,
                             info.width, static_cast<int>(stride), info.height, TJ_PIXELS,
                             0) == 0 ||
               tjGetErrorCode(handle) == TJERR_WARNING;
    }
    // The library checks the buffer against the last row's end, not a whole stride.
    const size_t size = static_cast<size_t>(stride) * static_cast<size_t>(info.height - 1) +
                        static_cast<size_t>(info.width) * 4;
    const auto decode = LITTLE_ENDIAN_PIXELS ? WebPDecodeBGRAInto : WebPDecodeARGBInto;
    return decode(bytes_of(data), static_cast<size_t>(data.size()), out, size,
                  static_cast<int>(stride)) != nullptr;
}

QImage decode_png(const QByteArray& data) {
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    reader.setAutoDetectImageFormat(false); // a JPEG announced as PNG does not decode
    const QSize size = reader.size();
    if (size.width() > MAX_SIDE || size.height() > MAX_SIDE)
        return {};
    const QImage image = reader.read();
    if (image.isNull())
        return {};
    return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32
                                                         : QImage::Format_RGB32);
}

uchar* pixel_at(QImage& image, int x, int y) {
    return image.bits() + static_cast<qsizetype>(y) * image.bytesPerLine() +
           static_cast<qsizetype>(x) * 4;
}

// Draws `tile` with its corner at (x, y), cut at the frame's edges: opaque pictures row by row,
// transparent ones blended over what is there.
void blit(QImage& frame, int x, int y, const QImage& tile) {
    if (tile.format() != QImage::Format_RGB32) {
        QPainter painter(&frame);
        painter.drawImage(x, y, tile);
        return;
    }
    const QRect area = QRect(x, y, tile.width(), tile.height()) & frame.rect();
    const size_t row = static_cast<size_t>(area.width()) * 4;
    for (int line = area.top(); line <= area.bottom(); ++line)
        std::memcpy(pixel_at(frame, area.left(), line),
                    tile.constScanLine(line - y) + static_cast<qsizetype>(area.left() - x) * 4,
                    row);
}

// Decodes `data` onto the frame at (x, y): straight into its memory when the picture is opaque
// and fits there, else through a picture of its own. The decoded size, or absent.
std::optional<QSize> draw_tile(QImage& frame, int x, int y, int fmt, const QByteArray& data) {
    if (fmt != protocol::FMT_PNG) {
        const std::optional<Info> info = probe(fmt, data);
        if (!info)
            return std::nullopt;
        if (!info->alpha && x + info->width <= frame.width() &&
            y + info->height <= frame.height()) {
            if (!decode_to(fmt, data, *info, pixel_at(frame, x, y), frame.bytesPerLine()))
                return std::nullopt;
            return QSize(info->width, info->height);
        }
    }
    const QImage tile = decode_tile(fmt, data);
    if (tile.isNull())
        return std::nullopt;
    blit(frame, x, y, tile);
    return tile.size();
}

} // namespace

bool acceptable(const protocol::TileHeader& h) {
    // The wire's fields are unsigned; the signs matter only for headers made in this process.
    return h.mon_w > 0 && h.mon_w <= MAX_SIDE && h.mon_h > 0 && h.mon_h <= MAX_SIDE && h.x >= 0 &&
           h.y >= 0 && h.w >= 0 && h.h >= 0 && h.x + h.w <= h.mon_w && h.y + h.h <= h.mon_h &&
           (h.fmt == protocol::FMT_JPEG || h.fmt == protocol::FMT_WEBP ||
            h.fmt == protocol::FMT_PNG ||
            (h.fmt == protocol::FMT_H264 && h.x == 0 && h.w == h.mon_w && h.h > 0));
}

std::uint64_t band_key(const protocol::TileHeader& h) {
    return (static_cast<std::uint64_t>(h.mon_w) << 48) |
           (static_cast<std::uint64_t>(h.mon_h) << 32) | (static_cast<std::uint64_t>(h.y) << 16) |
           static_cast<std::uint64_t>(h.h);
}

namespace {

bool fits_band(const video::H264Decoder::Size& coded, const protocol::TileHeader& h) {
    // An odd side is coded one pixel larger.
    const auto fits = [](int coded_side, int side) {
        return coded_side == side || (side % 2 == 1 && coded_side == side + 1);
    };
    return fits(coded.width, h.w) && fits(coded.height, h.h);
}

} // namespace

QImage decode_video(video::H264Decoder& decoder, const protocol::TileHeader& h,
                    const QByteArray& data) {
    const auto size = decoder.decode(data);
    if (!size || !fits_band(*size, h))
        return {};
    QImage picture(h.w, h.h, QImage::Format_RGB32);
    if (picture.isNull())
        return {};
    decoder.copy(picture.bits(), static_cast<int>(picture.bytesPerLine()), h.w, h.h);
    return picture;
}

QImage decode_tile(int fmt, const QByteArray& data) {
    if (fmt == protocol::FMT_PNG)
        return decode_png(data);
    const std::optional<Info> info = probe(fmt, data);
    if (!info)
        return {};
    QImage tile(info->width, info->height,
                info->alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (tile.isNull() || !decode_to(fmt, data, *info, tile.bits(), tile.bytesPerLine()))
        return {};
    return tile;
}

FrameImage::FrameImage() = default;
FrameImage::~FrameImage() = default;
FrameImage::FrameImage(FrameImage&&) noexcept = default;
FrameImage& FrameImage::operator=(FrameImage&&) noexcept = default;

bool FrameImage::apply(const protocol::TileHeader& h, const QByteArray& data) {
    if (!_begin(h))
        return false;
    if (h.fmt == protocol::FMT_H264) {
        std::optional<QSize> drawn;
        try {
            std::unique_ptr<video::H264Decoder>& decoder = m_video[band_key(h)];
            if (!decoder)
                decoder = std::make_unique<video::H264Decoder>();
            const auto size = decoder->decode(data);
            // The whole band, straight into the image's memory.
            if (size && fits_band(*size, h)) {
                decoder->copy(m_image.scanLine(h.y), static_cast<int>(m_image.bytesPerLine()), h.w,
                              h.h);
                drawn = QSize(h.w, h.h);
            }
        } catch (const std::exception&) {
        }
        return _end(h, drawn, data.size());
    }
    return _end(h, draw_tile(m_image, h.x, h.y, h.fmt, data), data.size());
}

bool FrameImage::place(const protocol::TileHeader& h, const QImage& decoded, qint64 bytes) {
    if (!_begin(h))
        return false;
    if (decoded.isNull())
        return _end(h, std::nullopt, bytes);
    blit(m_image, h.x, h.y, decoded);
    return _end(h, decoded.size(), bytes);
}

bool FrameImage::_begin(const protocol::TileHeader& h) {
    m_complete = false;
    if (!acceptable(h)) {
        ++m_open.dropped;
        return false;
    }
    if (m_image.isNull() || m_image.width() != h.mon_w || m_image.height() != h.mon_h ||
        (h.flags & protocol::FLAG_CLEAR)) {
        m_image = QImage(h.mon_w, h.mon_h, QImage::Format_RGB32);
        m_image.fill(BLANK);
        m_open.clear = true;
        if (h.fmt != protocol::FMT_H264)
            m_video.clear(); // the host starts its streams over with key frames
    }
    return true;
}

bool FrameImage::_end(const protocol::TileHeader& h, std::optional<QSize> size, qint64 bytes) {
    if (!size) {
        ++m_open.dropped;
        return false;
    }
    m_open.frame = h.frame;
    ++m_open.tiles;
    m_open.odd_sizes += size->width() != h.w || size->height() != h.h;
    m_open.bounds |= QRect(QPoint(h.x, h.y), *size) & m_image.rect();
    m_open.area += static_cast<qint64>(size->width()) * size->height();
    m_open.bytes += bytes;
    if (h.flags & protocol::FLAG_LAST) {
        m_complete = true;
        m_done = m_open;
        m_open = FrameStats{};
    }
    return true;
}

std::optional<FrameStats> FrameImage::take_frame() {
    std::optional<FrameStats> out;
    out.swap(m_done);
    return out;
}

} // namespace viewer
