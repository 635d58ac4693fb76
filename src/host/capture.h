#pragma once
// The host's eye: the monitor list, whole-monitor grabs, the comparison with the previous frame
// and the changed region cut into encoded tiles. A Grabber lives on the host's stream thread;
// only `force_full` is touched from another thread. The frame helpers are pure and thread-safe.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace capture {

inline constexpr int TILE = 320; // largest side of one tile, in frame pixels
// A changed box of at least this share of the frame is sent as one whole-frame tile.
inline constexpr double MERGE_FULL_RATIO = 0.6;

struct Preset {
    const char* name;
    double scale; // applied to the monitor before comparison and encoding
    int q;        // encoder quality
    int fmt;      // protocol::FMT_JPEG or FMT_WEBP
    int fps;      // pace of the stream loop's grabs
    // A region sent lossily that then stays unchanged this long is sent once more exactly
    // (Grabber::refine); 0: never.
    int refine_ms;
};
inline constexpr Preset QUALITY[] = {
    {"sharp", 1.0, 82, 2, 12, 300},
    {"balanced", 1.0, 62, 1, 15, 300},
    {"fast", 0.66, 48, 1, 12, 300},
};
// As an encoder quality: the picture exactly, as lossless WebP (FMT_WEBP only).
inline constexpr int LOSSLESS = 101;
// The preset of that name; `balanced` for any other name.
const Preset& preset(const QString& name);

// A rectangle in pixels; right and bottom exclusive.
struct Rect {
    int x0 = 0;
    int y0 = 0;
    int x1 = 0;
    int y1 = 0;
    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
    bool operator==(const Rect&) const = default;
};

// Desktop geometry of one monitor.
struct Monitor {
    int left = 0;
    int top = 0;
    int width = 1;
    int height = 1;
    bool operator==(const Monitor&) const = default;
};

// `list` (at least one monitor) with the rectangle around all of them put first, as the list
// of a source begins.
std::vector<Monitor> with_whole_desktop(std::vector<Monitor> list);

// The monitor record sent to the viewer: i, left, top, width, height, name ("1920×1080").
QJsonObject monitor_record(int i, const Monitor& m);

// 32-bit pixels in memory order blue, green, red, ignored; rows `stride` bytes apart, top first.
struct FrameView {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    const std::uint8_t* pixel(int x, int y) const {
        return data + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * 4;
    }
};

// The screen cannot be grabbed at all; the text only reaches the log.
class CaptureUnavailable : public std::runtime_error {
public:
    explicit CaptureUnavailable(const QString& text);
    QString text() const { return QString::fromUtf8(what()); }
};

// True on Linux when XDG_SESSION_TYPE is "wayland" or WAYLAND_DISPLAY is set and not empty.
bool is_wayland();

// Wakes a thread that waits for screen changes; notify from any thread. Several notifications
// before the wait count as one: the waiter reads its reasons from flags of its own.
class Wake {
public:
    Wake();
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    void notify() noexcept;
    // Waits until notified or `deadline`; true when a notification was taken.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const;
    // Takes a pending notification without waiting; true when there was one.
    bool take() const;
#if defined(_WIN32)
    // An auto-reset event: one wait takes every notification before it.
    void* handle() const {
        return m_event;
    }

private:
    void* m_event = nullptr;
#else
    int fd() const {
        return m_fd;
    }

private:
    int m_fd = -1;
#endif
};

// The platform's screen grabber; one per thread.
class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    // Entry 0 is the union of all monitors, then the monitors in the grabber's order.
    virtual std::vector<Monitor> monitors() = 0;
    // The pixels of `area` (desktop coordinates), valid until the next grab or destruction.
    // Throws std::runtime_error when this grab fails.
    virtual FrameView grab(const Monitor& area) = 0;
    // The pointer in desktop coordinates, absent on failure.
    virtual std::optional<std::pair<int, int>> pointer() = 0;
    // Starts reporting changes of the screen; false where the source cannot, and the stream
    // keeps a fixed tick. Changes from before the call need not be reported.
    virtual bool watch_changes() { return false; }
    // Waits until the screen changed, `wake` was notified or `deadline` passed; true when a
    // change was reported since the last call. The report is taken before this returns, so a
    // grab that follows sees the change and any later change is reported again.
    virtual bool wait_changes(const Wake& wake, std::chrono::steady_clock::time_point deadline) {
        wake.wait_until(deadline);
        return false;
    }
    // Takes the changes reported so far without waiting, as wait_changes does; true when there
    // was one. Leaves the wake alone: its notification is for the wait that follows the grab.
    virtual bool take_changes() { return false; }
};

// Opens the platform's grabber; throws CaptureUnavailable.
std::unique_ptr<ScreenSource> open_screen_source();

// The monitor records of this computer (entry 0 skipped); throws CaptureUnavailable.
QJsonArray monitors();

// The pointer position in desktop coordinates; absent on any failure. Opens its own connection:
// the stream loop should prefer Grabber::cursor_position.
std::optional<std::pair<int, int>> cursor_position();

// --- Frame helpers (pure) ---

// Bounding box of the pixels inside `area` whose first three bytes differ between `a` and `b`
// (same width and height); absent when none differs. Padding and the fourth byte are ignored.
std::optional<Rect> diff_box(const FrameView& a, const FrameView& b, const Rect& area);

// What one grab sends, given the tight changed box of a w×h frame: the whole frame when the box
// covers MERGE_FULL_RATIO of it, else the box cut into TILE cells anchored at its corner, each
// shrunk to its changed pixels, cells without change left out. Rows top to bottom, then left to
// right.
std::vector<Rect> changed_tiles(const FrameView& prev, const FrameView& cur, const Rect& box);

// Cells of a picture too large for one message: their side is cut on multiples of this where
// the picture allows, the block size of JPEG's 4:2:0 sampling (and of WebP's macroblocks), so a
// cell holds the very blocks the whole picture would.
inline constexpr int CELL_ALIGN = 16;

// `area` cut into a grid of cells for a picture whose encoding is about `estimate` bytes when
// each cell may take `budget` bytes: enough cells that an average one takes two thirds of the
// budget, as square as the area allows, inner edges on multiples of CELL_ALIGN. Rows top to
// bottom, then left to right.
std::vector<Rect> split_grid(const Rect& area, std::int64_t estimate, std::int64_t budget);

// One encoded piece of a frame.
struct Piece {
    Rect rect;
    QByteArray data;
};

// Appends `rect` of `frame` to `out` as pieces whose encoding (`fmt`, `quality`) takes at most
// `budget` bytes each (0: no limit); `data` is rect's encoding when the caller has it already.
// Too large a piece is halved across its longer side (on a multiple of CELL_ALIGN where it can
// be) until the halves fit; pieces keep the order of the grid. Returns the number of pixels left
// out because even a piece of CELL_ALIGN × CELL_ALIGN or less did not fit.
std::int64_t fit_pieces(const FrameView& frame, const Rect& rect, int fmt, int quality,
                        std::int64_t budget, std::vector<Piece>& out, QByteArray data = {});

// Bilinear resize of `src` into `dst` (tightly packed, dst_w × dst_h).
void scale_bilinear(const FrameView& src, std::uint8_t* dst, int dst_w, int dst_h);

// libyuv keeps its box filter for shrinking below one half: at the fast preset's 0.66 both
// give the very same pixels (vurn-bench-refine prints both).
enum class Filter { Bilinear, Box };
// The part `clip` of the resize of `src` to dst_w × dst_h into `dst` (rows dst_w * 4 bytes
// apart, the whole picture's layout): the very pixels the whole resize gives there.
void scale_part(const FrameView& src, std::uint8_t* dst, int dst_w, int dst_h, const Rect& clip,
                Filter filter);
// The part of a dst_w × dst_h resize of a src_w × src_h picture that a change of `changed`
// (source pixels) can touch, with room for either filter's reach.
Rect scaled_reach(const Rect& changed, int src_w, int src_h, int dst_w, int dst_h);

// The encoded image: WebP (method 0) for FMT_WEBP, otherwise JPEG (4:2:0, no optimisation pass)
// at `quality`; lossless WebP for LOSSLESS. Encodes straight from the view's memory.
QByteArray encode_image(const FrameView& img, int fmt, int quality);

// One tile of what grab returns.
struct TileInfo {
    std::uint64_t frame = 0;
    int mon_w = 0;
    int mon_h = 0;
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    int fmt = 0;
    bool last = false;
    bool clear = false;
};
using Tiles = std::vector<std::pair<TileInfo, QByteArray>>;

// The tile packet of the "frame" channel: `last` becomes FLAG_LAST, `clear` FLAG_CLEAR.
QByteArray packet(const TileInfo& tile, const QByteArray& data);

// One monitor, one stream. Created, used and closed on the stream thread.
class EncodePool;

class Grabber {
public:
    using clock = std::chrono::steady_clock;

    // Opens the platform grabber (CaptureUnavailable), refuses under Wayland without
    // QUORL_VURN_FORCE_X11, selects the monitor and the preset.
    explicit Grabber(int monitor = 1, const QString& quality = QStringLiteral("balanced"));
    // The same over a given source (recorded frames).
    Grabber(std::unique_ptr<ScreenSource> source, int monitor, const QString& quality);
    ~Grabber();
    Grabber(const Grabber&) = delete;
    Grabber& operator=(const Grabber&) = delete;

    int index = 1;   // number of the selected monitor in the grabber's list
    Monitor mon;     // its desktop geometry
    QString quality; // preset name; set force_full after changing it
    std::uint64_t frame_id = 0;
    std::atomic<bool> force_full{true}; // the next grab sends a fresh picture
    // The largest tile packet (header and image) the link carries; 0 for no limit. A picture
    // that would be larger goes out as cells of the same frame. Stream thread only.
    std::int64_t max_packet = 0;
    // Sees each grab's frame and changed box before they are cut into tiles; true takes the
    // frame: the grab then returns no tiles, but the previous frame and frame_id move on as if
    // it had sent them. Stream thread only.
    std::function<bool(const FrameView& frame, const Rect& box)> divert;

    // Monitor `monitor` when 1 ≤ monitor < the list's length, otherwise monitor 1; forgets the
    // previous frame.
    void set_monitor(int monitor);
    // Frame size (width, height) under the current preset.
    std::pair<int, int> size() const;
    // The tiles of what changed since the last grab; throws std::runtime_error when the grab fails
    // (the state is then unchanged). What it sends counts as sent lossily at `now`.
    Tiles grab(clock::time_point now = clock::now());
    // When the earliest region sent lossily will have been still for the preset's refine_ms;
    // absent when every region went out exactly (or the preset never refines).
    std::optional<clock::time_point> refine_due() const;
    // The regions due by `now`, losslessly from the last grab, as one frame of its own; a pass
    // takes at most REFINE_PASS_PIXELS, the rest stays due. Empty when none is due. Call it when
    // no change is known since the last grab: a region that changed is due again later.
    Tiles refine(clock::time_point now = clock::now());
    // Side of the squares whose lossy state is kept: a change marks every square it touches.
    static constexpr int REFINE_BLOCK = 64;
    static constexpr std::int64_t REFINE_PASS_PIXELS = 6 * TILE * TILE;
    // The previous frame, absent before the first grab and after a monitor change.
    std::optional<FrameView> prev() const;
    std::optional<std::pair<int, int>> cursor_position();
    // ScreenSource::watch_changes, wait_changes and take_changes of the open source; a closed
    // grabber watches nothing.
    bool watch_changes();
    bool wait_changes(const Wake& wake, std::chrono::steady_clock::time_point deadline);
    bool take_changes();
    // Closes the grabber; never throws. Later grabs throw.
    void close() noexcept;

private:
    // The whole frame as pieces that fit max_packet; one piece when it fits whole.
    std::vector<Piece> _whole(const FrameView& frame, const Preset& preset);
    Tiles _tiles(std::uint64_t frame, int w, int h, int fmt, std::vector<Piece> pieces,
                 bool clear) const;
    // Encodes `rects` of `frame` side by side, each fitted to max_packet, in their order.
    std::vector<Piece> _encode(const FrameView& frame, const std::vector<Rect>& rects, int fmt,
                               int quality);
    // Marks the squares under `pieces` as sent lossily at `now`.
    void _mark_lossy(const std::vector<Piece>& pieces, clock::time_point now);

    std::unique_ptr<ScreenSource> m_source;
    // The size of the last whole picture's encoding, for the preset and frame size it was made
    // at: once it did not fit, later ones are cut at once instead of being encoded twice.
    struct WholeSize {
        const Preset* preset = nullptr;
        int w = 0;
        int h = 0;
        std::int64_t bytes = 0;
    } m_whole;
    bool m_told_lost = false;
    // The frame as last sent (at the preset's size), what the next grab is compared with.
    std::vector<std::uint8_t> m_prev;
    int m_prev_w = 0;
    int m_prev_h = 0;
    // A scaling preset's last grab at the monitor's size (compared before anything is scaled)
    // and the scaled picture of it, kept up to date where the grabs changed.
    std::vector<std::uint8_t> m_full;
    std::vector<std::uint8_t> m_scaled;
    // Per REFINE_BLOCK square of the frame, row by row: when it was last sent lossily, or
    // EXACT once the viewer has it exactly.
    static constexpr clock::time_point EXACT = clock::time_point::min();
    std::vector<clock::time_point> m_lossy;
    int m_blocks_x = 0;
    int m_blocks_y = 0;
    std::unique_ptr<EncodePool> m_pool;
};

} // namespace capture
