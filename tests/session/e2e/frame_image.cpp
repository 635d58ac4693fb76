/*
 * Pieces a remote screen together from encoded tiles, each described by a JSON header. apply()
 * checks the header, starts a new canvas when the monitor size changes or a clear is asked for,
 * then decodes the tile and paints it. Counts for the frame in progress gather in m_open; the tile
 * flagged as last moves them to m_done, from where take_frame() hands them out once.
 */
#include "session/e2e/frame_image.h"

#include "link/protocol.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>

namespace e2e {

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
        // apply() takes null as an unknown format and drops the tile.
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

bool FrameImage::apply(const QJsonObject& h, const QByteArray& data) {
    const int mon_w = h.value("mon_w").toInt();
    const int mon_h = h.value("mon_h").toInt();
    const int x = h.value("x").toInt();
    const int y = h.value("y").toInt();
    const int w = h.value("w").toInt();
    const int hh = h.value("h").toInt();
    const int flags = h.value("flags").toInt();
    const char* format = format_name(h.value("fmt").toInt());
    m_complete = false;
    // A tile may touch the edge: on a monitor 1920 wide, x 1856 with w 64 ends at 1920 and passes,
    // while x 1857 is dropped.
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
    m_open.frame = static_cast<quint32>(h.value("frame").toInteger());
    ++m_open.tiles;
    // Adds 1 when the decoded size differs from the announced one; the tile is painted all the
    // same.
    m_open.odd_sizes += tile.width() != w || tile.height() != hh;
    m_open.bounds |= QRect(x, y, tile.width(), tile.height());
    m_open.area += static_cast<qint64>(tile.width()) * tile.height();
    m_open.bytes += data.size();
    if (flags & protocol::FLAG_LAST) {
        m_complete = true;
        m_done = m_open;
        // The next tile starts a new count, while the picture stays for it to paint over.
        m_open = FrameStats{};
    }
    return true;
}

std::optional<FrameStats> FrameImage::take_frame() {
    std::optional<FrameStats> out;
    // The swap leaves m_done empty, so a second call returns nothing until another frame ends.
    out.swap(m_done);
    return out;
}

} // namespace e2e
