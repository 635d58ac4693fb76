/*
 * Feeds tiles into one FrameImage in the order they were pushed, either at once or through a
 * decoding job. While a job runs, push only queues; _decoded places the job's pictures, then
 * starts the next job with what has gathered. m_job allows one job at a time, which keeps both the
 * drawing order and the order within each video stream.
 */
#include "ui/viewer/tile_pipeline.h"

#include "app/workers.h"
#include "video/h264.h"

#include <QPointer>

namespace viewer {

TilePipeline::TilePipeline(QObject* parent) : QObject(parent) {}

void TilePipeline::push(const protocol::TileHeader& header, const QByteArray& data) {
    const qint64 area = static_cast<qint64>(header.w) * header.h;
    const bool video = header.fmt == protocol::FMT_H264 && acceptable(header);
    // A 320 × 320 tile has 102,400 pixels, below the 262,144 limit, and is drawn at once when
    // nothing is pending; 1920 × 1080 has 2,073,600 and is queued. A header that is not acceptable
    // goes straight to apply when idle, which counts it as dropped.
    if (busy() || video || (area >= OFF_THREAD_AREA && acceptable(header))) {
        m_waiting.push_back({header, data});
        _start_job();
        return;
    }
    m_frame.apply(header, data);
    _report();
}

// One job decodes every tile waiting at its start; what arrives meanwhile goes to the next one.
void TilePipeline::_start_job() {
    if (m_job || m_waiting.empty())
        return;
    m_job = true;
    // Shared by the job and both callbacks, because _decoded needs the headers and data sizes
    // again after decoding.
    auto tiles = std::make_shared<const std::vector<Tile>>(std::move(m_waiting));
    m_waiting.clear();
    // The pipeline may be destroyed while a job runs; the callbacks then find a null pointer and
    // do nothing. The job itself touches only its captured tiles and decoders, never `this`.
    const QPointer<TilePipeline> self(this);
    workers::run_async(
        [tiles, decoders = m_video] {
            std::vector<QImage> pictures;
            pictures.reserve(tiles->size());
            for (const Tile& t : *tiles) {
                if (!acceptable(t.header)) {
                    // Keeps pictures and tiles matched index by index, as _decoded requires; place
                    // refuses this header again and counts it.
                    pictures.emplace_back();
                } else if (t.header.fmt == protocol::FMT_H264) {
                    // The captured shared pointer keeps the map alive without the pipeline. No
                    // lock is needed, since only one job runs at a time.
                    std::unique_ptr<video::H264Decoder>& decoder = (*decoders)[band_key(t.header)];
                    if (!decoder)
                        decoder = std::make_unique<video::H264Decoder>();
                    pictures.push_back(decode_video(*decoder, t.header, t.data));
                } else {
                    pictures.push_back(decode_tile(t.header.fmt, t.data));
                }
            }
            return pictures;
        },
        [self, tiles](std::vector<QImage> pictures) {
            if (self)
                self->_decoded(*tiles, pictures);
        },
        [self, tiles](std::exception_ptr) { // out of memory: the tiles count as undecodable
            if (self)
                self->_decoded(*tiles, std::vector<QImage>(tiles->size()));
        });
}

void TilePipeline::_decoded(const std::vector<Tile>& tiles, const std::vector<QImage>& pictures) {
    m_job = false;
    for (size_t i = 0; i < tiles.size(); ++i) {
        // A null picture is counted as dropped here, so a failed tile does not stop those after
        // it.
        m_frame.place(tiles[i].header, pictures[i], tiles[i].data.size());
        _report();
    }
    _start_job();
}

void TilePipeline::_report() {
    if (std::optional<FrameStats> done = m_frame.take_frame())
        Q_EMIT completed(*done);
}

} // namespace viewer
