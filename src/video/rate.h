#pragma once
// The video stream's rate from what the link carries: the host notes the bytes it hands to the
// frame channel and the amount still buffered there; what drained between two notes, while the
// buffer never ran dry, is the link's capacity. The target bitrate follows the capacity (and
// climbs while the buffer stays empty); only below its floor, or when the encoder cannot get its
// pictures small enough, does the frame rate give way. Pure; times in milliseconds.

#include <cstdint>

namespace video {

// Bits per second: the lowest target at the full frame rate; below it the frame rate drops and
// each picture keeps its share of the floor.
inline constexpr int RATE_FLOOR = 800'000;
// Never less than this, even while a long queue drains.
inline constexpr double RATE_LEAST = 100'000;
inline constexpr int RATE_CEILING = 40'000'000; // the highest
inline constexpr int RATE_START = 8'000'000;
inline constexpr double FPS_FLOOR = 4;
// Capacity is measured over windows at least this long.
inline constexpr double RATE_WINDOW_MS = 250;
// The buffer may hold this much time of the link's capacity before the target drops under it.
inline constexpr double QUEUE_TARGET_MS = 120;
// Notes further apart than this belong to separate bursts of video.
inline constexpr double RATE_PAUSE_MS = 1000;

class RateControl {
public:
    explicit RateControl(double max_fps = 15, int start = RATE_START);
    // `bytes` handed to the frame channel at `t_ms`, with `buffered` waiting there right before.
    void sent(double t_ms, std::int64_t bytes, std::int64_t buffered);
    int bitrate() const { return m_bitrate; }
    double fps() const { return m_fps; }
    // The link's measured capacity in bits per second; 0 before a measurement.
    double capacity() const { return m_capacity; }
    void set_max_fps(double fps);

private:
    void _adjust(double t_ms, std::int64_t buffered);

    double m_max_fps;
    int m_bitrate;
    double m_fps;
    double m_capacity = 0;
    // The open window: its start, the buffer then, bytes handed over since, whether it ran dry.
    double m_window_t = -1;
    double m_last_t = -1; // the last note
    std::int64_t m_window_buffered = 0;
    std::int64_t m_window_sent = 0;
    double m_window_asked = 0; // bytes the targets allowed the pictures of the window
    bool m_ran_dry = false;
};

} // namespace video
