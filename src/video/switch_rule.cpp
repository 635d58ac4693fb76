#include "video/switch_rule.h"

namespace video {

Send SwitchRule::grab(double share, double t_ms, double period_ms) {
    const bool large = share >= ENTER_SHARE;
    if (m_video) {
        if (large)
            m_last_large = t_ms;
        // Small changes stay on the stream until it settles: the viewer's picture is the
        // decoder's, and a tile between two video pictures would be painted over by the next.
        return Send::Video;
    }
    if (!large) {
        m_row = 0;
        return Send::Tiles;
    }
    m_row = t_ms - m_last_large <= ROW_GAP_PERIODS * period_ms ? m_row + 1 : 1;
    m_last_large = t_ms;
    if (m_row < ENTER_GRABS)
        return Send::Tiles;
    m_video = true;
    m_row = 0;
    return Send::Key;
}

Send SwitchRule::pass(double t_ms) {
    if (!m_video || t_ms - m_last_large < SETTLE_MS)
        return Send::Nothing;
    m_video = false;
    m_row = 0;
    return Send::Settled;
}

void SwitchRule::reset() {
    m_video = false;
    m_row = 0;
}

} // namespace video
