#pragma once
// The tiles of the picture in their order of arrival: the host's ordinary tiles are decoded
// straight into the frame image at once, a large one (a whole 1080p frame) on a job thread, so
// that the GUI thread only copies it in. Later tiles wait behind a tile in decoding, so the
// picture is always drawn in the host's order. Video packets always take the job path, through
// the pipeline's one decoder, so their pictures are decoded in order. GUI thread.

#include "ui/viewer/frame_image.h"
#include "video/h264.h"

#include <QByteArray>
#include <QObject>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace viewer {

// Tiles of at least this many pixels leave the GUI thread. The host's tiles are at most 320 × 320
// except a whole frame, which a desktop at 1080p makes eight times as large.
inline constexpr qint64 OFF_THREAD_AREA = 512 * 512;

class TilePipeline : public QObject {
    Q_OBJECT
public:
    explicit TilePipeline(QObject* parent = nullptr);

    void push(const protocol::TileHeader& header, const QByteArray& data);
    const FrameImage& frame() const { return m_frame; }
    // Tiles are waiting for or in a decoding job.
    bool busy() const { return m_job || !m_waiting.empty(); }

Q_SIGNALS:
    // A picture was completed by its last tile.
    void completed(const viewer::FrameStats& stats);

private:
    struct Tile {
        protocol::TileHeader header;
        QByteArray data;
    };
    void _start_job();
    void _decoded(const std::vector<Tile>& tiles, const std::vector<QImage>& pictures);
    void _report();

    FrameImage m_frame;
    // The video streams' decoders by band_key; used by one job at a time.
    using Decoders = std::map<std::uint64_t, std::unique_ptr<video::H264Decoder>>;
    std::shared_ptr<Decoders> m_video = std::make_shared<Decoders>();
    std::vector<Tile> m_waiting;
    bool m_job = false;
};

} // namespace viewer
