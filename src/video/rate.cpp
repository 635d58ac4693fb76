#include "video/rate.h"

#include <algorithm>

namespace video {

RateControl::RateControl(double max_fps, int start)
    : m_max_fps(max_fps), m_bitrate(std::clamp(start, RATE_FLOOR, RATE_CEILING)), m_fps(max_fps) {}

void RateControl::set_max_fps(double fps) {
    m_max_fps = fps;
    m_fps = std::min(m_fps, fps);
}

void RateControl::sent(double t_ms, std::int64_t bytes, std::int64_t buffered) {
    // A pause in the stream (the screen stood still) says nothing about the link: start over.
    const bool paused = m_last_t >= 0 && t_ms - m_last_t > RATE_PAUSE_MS;
    m_last_t = t_ms;
    // What the target asked of this picture: it was encoded before the adjustment below.
    const double asked = m_bitrate / 8.0 / std::max(1.0, m_fps);
    if (m_window_t < 0 || paused) {
        m_window_t = t_ms;
        m_window_buffered = buffered;
        m_window_sent = bytes;
        m_window_asked = asked;
        m_ran_dry = buffered == 0;
        return;
    }
    if (buffered == 0)
        m_ran_dry = true;
    if (t_ms - m_window_t >= RATE_WINDOW_MS)
        _adjust(t_ms, buffered);
    m_window_sent += bytes;
    m_window_asked += asked;
}

void RateControl::_adjust(double t_ms, std::int64_t buffered) {
    const double dt = (t_ms - m_window_t) / 1000.0;
    const double drained = static_cast<double>(m_window_buffered + m_window_sent - buffered);
    const double carried = std::max(0.0, drained) * 8 / dt; // bits per second
    if (!m_ran_dry) {
        // Busy the whole window: what drained is what the link carries.
        m_capacity = m_capacity > 0 ? 0.6 * m_capacity + 0.4 * carried : carried;
        const double queue_ms =
            static_cast<double>(buffered) * 8 * 1000 / std::max(1.0, m_capacity);
        // Aim below capacity, and the further below the longer the queue, so that it drains.
        const double share =
            queue_ms > QUEUE_TARGET_MS ? std::max(0.25, 0.85 * QUEUE_TARGET_MS / queue_ms) : 0.85;
        const double target = m_capacity * share;

        // Quality gives way first, down to the floor; below it each picture keeps the floor's
        // share and there are fewer of them.
        const double fps_cap =
            target < RATE_FLOOR ? std::max(FPS_FLOOR, m_max_fps * target / RATE_FLOOR) : m_max_fps;
        // An encoder at its coarsest that still offers more than its targets asked for: fewer
        // pictures too.
        if (static_cast<double>(m_window_sent) > 1.3 * m_window_asked && queue_ms > QUEUE_TARGET_MS)
            m_fps = std::max(FPS_FLOOR, m_fps * 0.75);
        else if (queue_ms <= QUEUE_TARGET_MS)
            m_fps = std::min(fps_cap, m_fps * 1.25);
        m_fps = std::min(m_fps, fps_cap);
        // Pictures keep the floor's share, except while a long queue drains.
        const double least =
            queue_ms > QUEUE_TARGET_MS ? RATE_LEAST : RATE_FLOOR * m_fps / m_max_fps;
        m_bitrate = static_cast<int>(std::clamp(target, least, double(RATE_CEILING)));
    } else {
        // The buffer ran dry: the link could carry more. Climb, frame rate first, and let the
        // capacity's estimate creep up so that a link that got faster is found within seconds.
        if (m_capacity > 0)
            m_capacity = std::max(m_capacity * 1.15, carried);
        if (m_fps < m_max_fps)
            m_fps = std::min(m_max_fps, m_fps * 1.25);
        double climbed = std::min(double(RATE_CEILING), m_bitrate * 1.3);
        if (m_capacity > 0)
            climbed = std::min(climbed, std::max(double(m_bitrate), 0.85 * m_capacity));
        m_bitrate = static_cast<int>(climbed);
    }
    m_window_t = t_ms;
    m_window_buffered = buffered;
    m_window_sent = 0;
    m_window_asked = 0;
    m_ran_dry = buffered == 0;
}

} // namespace video
