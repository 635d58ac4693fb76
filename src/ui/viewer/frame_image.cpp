#include "ui/viewer/frame_image.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>

namespace viewer {

namespace {

const char* format_name(int fmt) {
    switch (fmt) {
    case protocol::FMT_JPEG:
        return "jpeg";
    case protocol::FMT_WEBP:
        return "webp";
    case protocol::FMT_PNG:
        return "png";
    default:
        return nullptr;
    }
}

// Strictly by the announced format: a PNG announced as JPEG does not decode.
QImage decode(const QByteArray& data, const char* format) {
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

} // namespace

bool FrameImage::apply(const protocol::TileHeader& h, const QByteArray& data) {
    const int mon_w = h.mon_w;
    const int mon_h = h.mon_h;
    const int x = h.x;
    const int y = h.y;
    const int w = h.w;
    const int hh = h.h;
    const int flags = h.flags;
    const char* format = format_name(h.fmt);
    m_complete = false;
    if (mon_w <= 0 || mon_w > MAX_SIDE || mon_h <= 0 || mon_h > MAX_SIDE || x + w > mon_w ||
        y + hh > mon_h || !format) {
        ++m_open.dropped;
        return false;
    }
    const bool clear = flags & protocol::FLAG_CLEAR;
    if (m_image.isNull() || m_image.width() != mon_w || m_image.height() != mon_h || clear) {
        m_image = QImage(mon_w, mon_h, QImage::Format_RGB32);
        m_image.fill(BLANK);
        m_open.clear = true;
    }
    const QImage tile = decode(data, format);
    if (tile.isNull()) {
        ++m_open.dropped;
        return false;
    }
    {
        QPainter painter(&m_image);
        painter.drawImage(x, y, tile);
    }
    m_open.frame = h.frame;
    ++m_open.tiles;
    m_open.odd_sizes += tile.width() != w || tile.height() != hh;
    m_open.bounds |= QRect(x, y, tile.width(), tile.height());
    m_open.area += static_cast<qint64>(tile.width()) * tile.height();
    m_open.bytes += data.size();
    if (flags & protocol::FLAG_LAST) {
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
