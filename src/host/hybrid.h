#pragma once
// Tiles and video for one stream: while a monitor keeps changing in large areas (scroll, a
// window moved, a video playing) its grabs go out as H.264 pictures instead of tiles, and when
// it settles one whole lossless picture puts the viewer's copy right and the tiles take over
// again. Hooked into a Grabber (its `divert`) and called once per pass of the stream loop.
// Stream thread only.

#include "host/capture.h"
#include "video/rate.h"
#include "video/switch_rule.h"

#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace video {
class H264Encoder;
}

namespace capture {

// The video cuts the frame into this many full-width bands, each a stream of its own encoded on
// a thread of its own: screen-content coding of a 1080p scroll takes 60-90 ms a picture on one
// core. The encoding is on the way from a click to its answer on the viewer's screen: eight
// bands take about 10 ms a picture on a loaded machine, four 17-24 ms, one band in four of the
// encoder's own slice threads about 30 ms. The price is quality at equal bytes: what scrolls
// across a band's edge is new to the band's encoder.
inline constexpr int VIDEO_BANDS = 8;

// The bands of a w×h frame, top to bottom.
std::vector<Rect> video_bands(int w, int h);

class Hybrid {
public:
    using clock = std::chrono::steady_clock;
    struct Link {
        // Hands one packet to the frame channel; false when it was not taken.
        std::function<bool(const QByteArray&)> send;
        // Bytes waiting on the frame channel.
        std::function<std::int64_t()> buffered;
    };
    struct Stats {
        std::int64_t pictures = 0; // video pictures sent
        std::int64_t keys = 0;
        std::int64_t bytes = 0;   // video and settled-picture packets
        std::int64_t settled = 0; // returns to tiles with a whole picture
        double encode_ms = 0;     // time spent encoding video and settled pictures
        double encode_cpu_ms = 0; // processor time of the video's encoders, all bands
    };

    explicit Hybrid(Link link);
    ~Hybrid();
    Hybrid(const Hybrid&) = delete;
    Hybrid& operator=(const Hybrid&) = delete;

    // The viewer decodes the video (both sides announced it); off, every grab goes as tiles.
    void set_enabled(bool on);
    bool enabled() const { return m_enabled; }
    // Takes over the grabber's large changes; call before its first grab.
    void attach(Grabber& grabber);
    // Before a grab: the loop's period and the time of the grab.
    void before_grab(clock::duration period, clock::time_point now);
    // After a pass of the loop, with the tiles of its grab (none when it did not grab): a fresh
    // picture of the grabber ends the video; a settled screen gets its whole picture.
    void after_pass(Grabber& grabber, const Tiles& tiles, clock::time_point now);
    // The least time between two grabs that the rate control allows; zero in tiles.
    clock::duration min_period() const;
    bool video() const { return m_rule.video(); }
    const Stats& stats() const { return m_stats; }
    const video::RateControl& rate() const { return m_rate; }

private:
    bool _divert(Grabber& grabber, const FrameView& frame, const Rect& box);
    void _stop_video();

    Link m_link;
    bool m_enabled = false;
    video::SwitchRule m_rule;
    video::RateControl m_rate;
    struct Band {
        Rect rect;
        std::unique_ptr<video::H264Encoder> encoder;
    };
    std::vector<Band> m_bands; // empty in tiles
    clock::duration m_period{};
    clock::time_point m_epoch = clock::now();
    clock::time_point m_now = m_epoch; // of the grab under way
    Stats m_stats;
};

// The whole frame as lossless WebP pieces of at most `max_packet` bytes each with their header
// (0: no limit), bands of full width from the top.
std::vector<Piece> lossless_pieces(const FrameView& frame, std::int64_t max_packet);

} // namespace capture
