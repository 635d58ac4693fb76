#pragma once
// When a monitor's picture leaves the tiles for the video stream and when it comes back. Pure:
// fed the share of the frame each grab found changed and the time, it answers what that grab
// sends; the stream loop's passes without a grab let it notice that the screen settled.

namespace video {

// A changed box of at least this share of the frame is a large change: at 1920×1080 a window of
// about 560×560 pixels. Typing and a blinking cursor stay far below, and so does a small window
// dragged about, whose tiles cost no more than its video would; a scrolled page stays above.
inline constexpr double ENTER_SHARE = 0.15;
// This many large changes in a row switch to video: one scroll step or a click that repaints a
// window stays a tile picture.
inline constexpr int ENTER_GRABS = 3;
// Large changes further apart than this many grab periods are not in a row.
inline constexpr double ROW_GAP_PERIODS = 2.5;
// In video, this long without a large change is a settled screen: back to tiles.
inline constexpr double SETTLE_MS = 400;

enum class Send {
    Tiles,   // the grab goes out as tiles
    Key,     // the grab starts the video stream: a key frame
    Video,   // the grab goes on the video stream
    Settled, // (from a pass) the screen settled: one whole lossless picture, then tiles
    Nothing, // (from a pass) nothing to do
};

class SwitchRule {
public:
    // One grab whose changed box covers `share` (0 to 1) of the frame, at `t_ms`, with the
    // loop's grab period.
    Send grab(double share, double t_ms, double period_ms);
    // A pass of the stream loop at `t_ms`, with or without a grab before it.
    Send pass(double t_ms);
    // Back to tiles without a settled picture: the host sends a fresh one of its own.
    void reset();
    bool video() const { return m_video; }

private:
    bool m_video = false;
    int m_row = 0;               // large changes in a row, in tiles
    double m_last_large = -1e18; // time of the last large change
};

} // namespace video
