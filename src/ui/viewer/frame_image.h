#pragma once
// The viewer's picture, kept off screen for the canvas to paint: tiles checked, decoded by their
// format and drawn at their place in one off-screen image; a tile with the clear flag starts a
// fresh image, and the picture is complete on the frame's last tile.

#include "link/protocol.h"

#include <QByteArray>
#include <QImage>
#include <QRect>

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

class FrameImage {
public:
    // Applies one tile; true when it was drawn.
    bool apply(const protocol::TileHeader& header, const QByteArray& data);
    // Absent until the first usable tile.
    const QImage& image() const { return m_image; }
    // The picture was completed by the last tile applied.
    bool complete() const { return m_complete; }
    // The figures of the picture just completed, once; absent otherwise.
    std::optional<FrameStats> take_frame();

private:
    QImage m_image;
    bool m_complete = false;
    FrameStats m_open;
    std::optional<FrameStats> m_done;
};

} // namespace viewer
