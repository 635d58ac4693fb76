// A run of frame-channel packets as the viewer draws them: each record one whole packet (the
// tile header, then JPEG, WebP, PNG or an H.264 band of a video stream) applied in order to one
// frame image, so a stream's decoder sees the pictures that came before, as it would on a link.

#include "fuzz_qt.h"

#include "link/protocol.h"
#include "ui/viewer/frame_image.h"

#include <QByteArray>

namespace {

// Frames up to this size keep each input fast; the checks on larger ones are the same.
constexpr qint64 MAX_AREA = 640 * 480;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::qt_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    viewer::FrameImage frame;
    for (const fuzzing::Record& record : fuzzing::split_records(data, size)) {
        const QByteArray packet(record.bytes.data(), static_cast<qsizetype>(record.bytes.size()));
        const auto tile = protocol::unpack_tile(packet);
        if (!tile)
            continue;
        const protocol::TileHeader& h = tile->first;
        if (static_cast<qint64>(h.mon_w) * h.mon_h > MAX_AREA)
            continue;
        const bool drawn = frame.apply(h, tile->second);
        FUZZ_CHECK(!drawn || viewer::acceptable(h));
        if (drawn)
            FUZZ_CHECK(frame.image().width() == h.mon_w && frame.image().height() == h.mon_h);
        // A picture is complete only on a drawn last tile, and its figures are handed out once.
        FUZZ_CHECK(!frame.complete() || (drawn && (h.flags & protocol::FLAG_LAST)));
        const std::optional<viewer::FrameStats> stats = frame.take_frame();
        FUZZ_CHECK(stats.has_value() == frame.complete());
        FUZZ_CHECK(!frame.take_frame());
        FUZZ_CHECK(!stats || stats->tiles > 0);
    }
    return 0;
}
