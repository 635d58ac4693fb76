#pragma once
// The viewer's picture, kept off screen for the canvas to paint: tiles checked, decoded by their
// format and drawn at their place in one off-screen image; a tile with the clear flag starts a
// fresh image, and the picture is complete on the frame's last tile. JPEG and WebP tiles decode
// straight into the image's memory; a tile decoded elsewhere (another thread) is copied in.
// Video packets (H.264 pictures of full-width bands, each band a stream of its own) go through the
// image's own decoders, in order, into the same memory.

#include "link/protocol.h"
#include "video/h264.h"

#include <QByteArray>
#include <QImage>
#include <QRect>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace viewer {

inline constexpr int MAX_SIDE = 8192;
inline constexpr QRgb BLANK = 0xff111111;

// What one complete picture brought.
struct FrameStats {
    quint32 frame = 0;
    int tiles = 0;      // drawn since the previous complete picture
    int dropped = 0;    // refused or undecodable since then
    int odd_sizes = 0;  // decoded to another size than the header said
    bool clear = false; // one of them started a fresh picture
    QRect bounds;       // union of the drawn tiles
    qint64 area = 0;    // sum of the drawn tiles' pixels
    qint64 bytes = 0;   // image bytes of the drawn tiles
};

// The frame size is within MAX_SIDE, the tile inside the frame, the format known; a video
// packet covers a full-width band.
bool acceptable(const protocol::TileHeader& header);

// The stream a video packet belongs to: its band of its frame size.
std::uint64_t band_key(const protocol::TileHeader& header);

// The next picture of a video stream as RGB32, null when it does not decode or is not of the
// header's size (an odd side coded one pixel larger is cropped to it). Pictures of one stream go
// through one decoder, in order; any thread.
QImage decode_video(video::H264Decoder& decoder, const protocol::TileHeader& header,
                    const QByteArray& data);

// One tile's picture on its own, strictly by the announced format: RGB32, or ARGB32 when it has
// transparency; null when the data does not decode or is larger than MAX_SIDE. Any thread.
QImage decode_tile(int fmt, const QByteArray& data);

class FrameImage {
public:
    FrameImage();
    ~FrameImage();
    FrameImage(FrameImage&&) noexcept;
    FrameImage& operator=(FrameImage&&) noexcept;

    // Applies one tile; true when it was drawn.
    bool apply(const protocol::TileHeader& header, const QByteArray& data);
    // Applies one tile decoded by decode_tile; a null picture is a tile that did not decode.
    // `bytes` is the size of its encoded data.
    bool place(const protocol::TileHeader& header, const QImage& decoded, qint64 bytes);
    // Absent until the first usable tile.
    const QImage& image() const { return m_image; }
    // The picture was completed by the last tile applied.
    bool complete() const { return m_complete; }
    // The figures of the picture just completed, once; absent otherwise.
    std::optional<FrameStats> take_frame();

private:
    // The checks, then a fresh picture where one is due; false when the tile is refused.
    bool _begin(const protocol::TileHeader& header);
    // Counts the tile drawn at `size`, or dropped when absent, and completes the picture.
    bool _end(const protocol::TileHeader& header, std::optional<QSize> size, qint64 bytes);

    QImage m_image;
    // The video streams' decoders by band_key, each made with its stream's first packet.
    std::map<std::uint64_t, std::unique_ptr<video::H264Decoder>> m_video;
    bool m_complete = false;
    FrameStats m_open;
    std::optional<FrameStats> m_done;
};

} // namespace viewer
