/*
 * Turns a monitor's screen into image tiles ready for packets. Grabber's grab() fetches a picture
 * from its source, compares it with the previous one it kept, encodes what changed and stamps the
 * squares it touched. refine() later resends squares that have stayed quiet long enough,
 * losslessly, from that kept picture, and refine_due() tells when that is next needed. Both read
 * the frame buffers and the square stamps, which set_monitor() empties and the next grab rebuilds.
 * After close(), grab() and set_monitor() throw, while refine() returns nothing.
 */
#include "host/capture.h"
#include "host/encode_pool.h"

#include "link/protocol.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

Q_LOGGING_CATEGORY(lcCapture, "capture")

namespace capture {
namespace {

// Room for the image in a packet of at most `max_packet` bytes; 0 for no limit.
std::int64_t data_budget(std::int64_t max_packet) {
    // The floor of 1 keeps a limit no larger than the header from yielding 0 or less, since 0
    // stands for no limit at all.
    return max_packet > 0 ? std::max<std::int64_t>(1, max_packet - protocol::HEADER_SIZE) : 0;
}

} // namespace

const Preset& preset(const QString& name) {
    for (const Preset& p : QUALITY) {
        if (name == QLatin1String(p.name))
            return p;
    }
    // An unknown name is no error: it gets the second entry of the table.
    return QUALITY[1];
}

// The list must hold at least one monitor, since the bounds start from its first entry. Monitors
// of 1920×1080 at (0, 0) and 1280×1024 at (-1280, 0) give a desktop at (-1280, 0) of 3200×1080.
std::vector<Monitor> with_whole_desktop(std::vector<Monitor> list) {
    int x0 = list[0].left, y0 = list[0].top;
    int x1 = x0 + list[0].width, y1 = y0 + list[0].height;
    for (const Monitor& m : list) {
        x0 = std::min(x0, m.left);
        y0 = std::min(y0, m.top);
        x1 = std::max(x1, m.left + m.width);
        y1 = std::max(y1, m.top + m.height);
    }
    // The desktop goes to the front, so real monitors count from 1, as monitors() and
    // set_monitor() expect.
    list.insert(list.begin(), Monitor{x0, y0, x1 - x0, y1 - y0});
    return list;
}

QJsonObject monitor_record(int i, const Monitor& m) {
    return QJsonObject{{"i", i},
                       {"left", m.left},
                       {"top", m.top},
                       {"width", m.width},
                       {"height", m.height},
                       {"name", QStringLiteral("%1×%2").arg(m.width).arg(m.height)}};
}

QByteArray packet(const TileInfo& t, const QByteArray& data) {
    const int flags = (t.last ? protocol::FLAG_LAST : 0) | (t.clear ? protocol::FLAG_CLEAR : 0);
    return protocol::pack_tile(t.frame, t.mon_w, t.mon_h, t.x, t.y, t.w, t.h, t.fmt, flags, data);
}

CaptureUnavailable::CaptureUnavailable(const QString& text)
    : std::runtime_error(text.toStdString()) {}

bool is_wayland() {
    // Either sign is enough; an unset variable reads as an empty string.
    return qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland") ||
           !qEnvironmentVariable("WAYLAND_DISPLAY").isEmpty();
}

QJsonArray monitors() {
    const std::vector<Monitor> list = open_screen_source()->monitors();
    QJsonArray out;
    for (std::size_t i = 1; i < list.size(); ++i)
        out.append(monitor_record(static_cast<int>(i), list[i]));
    return out;
}

// Opens a source for this one question; any std::exception from it becomes "no position", so
// callers need no handler of their own.
std::optional<std::pair<int, int>> cursor_position() {
    try {
        return open_screen_source()->pointer();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Grabber::Grabber(int monitor, const QString& quality)
    : Grabber(open_screen_source(), monitor, quality) {}

Grabber::Grabber(std::unique_ptr<ScreenSource> source, int monitor, const QString& quality_)
    : quality(quality_), m_source(std::move(source)) {
    // A non-empty override variable lets the grabber go on under Wayland; otherwise construction
    // ends here, before a monitor is chosen.
    if (is_wayland() && qEnvironmentVariable("QUORL_VURN_FORCE_X11").isEmpty())
        throw CaptureUnavailable(QStringLiteral("wayland"));
    set_monitor(monitor);
}

Grabber::~Grabber() {
    close();
}

void Grabber::set_monitor(int monitor) {
    if (!m_source)
        throw std::runtime_error("the grabber is closed");
    const std::vector<Monitor> list = m_source->monitors();
    // Zero, a negative number or one past the end falls back to monitor 1. The sign is tested
    // first, so the cast never sees a negative number. With only the desktop entry in the list,
    // even 1 is missing and `mon` becomes an empty Monitor.
    index = monitor >= 1 && static_cast<std::size_t>(monitor) < list.size() ? monitor : 1;
    mon = static_cast<std::size_t>(index) < list.size() ? list[static_cast<std::size_t>(index)]
                                                        : Monitor{};
    // Pixels and stamps of the old monitor mean nothing for the new one. An empty m_prev also
    // keeps refine() idle and sends the next grab down the whole-picture path.
    m_prev.clear();
    m_full.clear();
    m_lossy.clear();
    m_prev_w = m_prev_h = 0;
    force_full = true;
}

std::pair<int, int> Grabber::size() const {
    const double scale = preset(quality).scale;
    // Fractions dropped: 1920×1080 at 0.66 is 1267×712.
    return {std::max(1, static_cast<int>(std::floor(mon.width * scale))),
            std::max(1, static_cast<int>(std::floor(mon.height * scale)))};
}

std::optional<FrameView> Grabber::prev() const {
    if (m_prev.empty())
        return std::nullopt;
    // The view borrows m_prev, so it holds only until that buffer is resized or released. The
    // stride is in bytes, four to a pixel.
    return FrameView{m_prev.data(), m_prev_w, m_prev_h, m_prev_w * 4};
}

std::optional<std::pair<int, int>> Grabber::cursor_position() {
    if (!m_source)
        return std::nullopt;
    return m_source->pointer();
}

bool Grabber::watch_changes() {
    return m_source && m_source->watch_changes();
}

bool Grabber::wait_changes(const Wake& wake, std::chrono::steady_clock::time_point deadline) {
    if (!m_source) {
        // A closed grabber still waits here before answering, so that a caller's loop does not
        // spin.
        wake.wait_until(deadline);
        return false;
    }
    return m_source->wait_changes(wake, deadline);
}

bool Grabber::take_changes() {
    return m_source && m_source->take_changes();
}

// May run more than once, as the destructor calls it again. Swapping with an empty vector gives
// the memory back, which clear() would not do.
void Grabber::close() noexcept {
    m_source.reset();
    // The frame buffers go too: a closed grabber may be kept a while by its owner.
    std::vector<std::uint8_t>().swap(m_prev);
    std::vector<std::uint8_t>().swap(m_full);
    std::vector<std::uint8_t>().swap(m_scaled);
    std::vector<clock::time_point>().swap(m_lossy);
    m_prev_w = m_prev_h = 0;
    m_pool.reset();
}

// Encodes a whole picture, guided by the size the last one took. That size counts only for the
// same preset and dimensions; otherwise the estimate is 0 and the first attempt assumes the
// picture fits.
std::vector<Piece> Grabber::_whole(const FrameView& frame, const Preset& p) {
    const Rect all{0, 0, frame.width, frame.height};
    const std::int64_t budget = data_budget(max_packet);
    const bool known =
        m_whole.preset == &p && m_whole.w == frame.width && m_whole.h == frame.height;
    const std::int64_t estimate = known ? m_whole.bytes : 0;
    std::vector<Piece> out;
    if (p.fmt == protocol::FMT_WEBP) {
        // A whole-frame WebP takes tens of milliseconds on one core: bands on the macroblock
        // grid (or the cells the limit needs, when more) are encoded side by side.
        std::vector<Rect> cells;
        if (budget > 0 && estimate > budget)
            cells = split_grid(all, estimate, budget);
        // The height also limits the count, so that bands do not get too thin: with a CELL_ALIGN
        // of 16, a picture 130 high gets at most 130 / 64 = 2 bands.
        const std::size_t bands = std::min<std::size_t>(
            static_cast<std::size_t>(EncodePool::default_threads()) + 1,
            static_cast<std::size_t>(std::max(1, frame.height / (4 * CELL_ALIGN))));
        // Also taken when the limit asks for fewer cells than there are bands; _encode() still
        // holds each band to the limit through fit_pieces().
        if (cells.size() < bands) {
            cells.clear();
            int top = 0;
            for (std::size_t i = 1; i <= bands; ++i) {
                const int exact = static_cast<int>(static_cast<std::int64_t>(frame.height) *
                                                   static_cast<std::int64_t>(i) /
                                                   static_cast<std::int64_t>(bands));
                // Bottoms are rounded down to the grid, and the last band takes the remainder. A
                // height of 1000 in 3 bands on a grid of 16 ends at 320, 656 and 1000. The top + 1
                // keeps a band from being empty.
                const int bottom =
                    i == bands ? frame.height : std::max(top + 1, exact / CELL_ALIGN * CELL_ALIGN);
                cells.push_back(Rect{0, top, frame.width, bottom});
                top = bottom;
            }
        }
        out = _encode(frame, cells, p.fmt, p.q);
    } else if (budget == 0) {
        out.push_back(Piece{all, encode_image(frame, p.fmt, p.q)});
    } else {
        QByteArray data;
        // An estimate already over the budget skips the whole encoding, which would probably be
        // thrown away. With a budget of 1000, an estimate of 800 and a real size of 1200, the data
        // is dropped and the grid is cut for 1200.
        std::int64_t size = estimate;
        if (size <= budget) {
            // The common case: the picture fits whole, encoded once as before.
            data = encode_image(frame, p.fmt, p.q);
            size = data.size();
        }
        if (size <= budget)
            out.push_back(Piece{all, std::move(data)});
        else
            out = _encode(frame, split_grid(all, size, budget), p.fmt, p.q);
    }
    std::int64_t bytes = 0;
    for (const Piece& piece : out)
        bytes += piece.data.size();
    // The sum over all pieces is kept, so once a split picture shrinks under the budget, the next
    // one is tried whole again.
    m_whole = WholeSize{&p, frame.width, frame.height, bytes};
    return out;
}

std::vector<Piece> Grabber::_encode(const FrameView& frame, const std::vector<Rect>& rects, int fmt,
                                    int quality) {
    std::vector<QByteArray> data(rects.size());
    // Runs on several threads at once. Each call writes only its own slot of a vector sized
    // beforehand, so no lock is needed and the results keep the order of `rects`.
    const auto one = [&](std::size_t i) {
        const Rect& r = rects[i];
        data[i] = encode_image(
            FrameView{frame.pixel(r.x0, r.y0), r.width(), r.height(), frame.stride}, fmt, quality);
    };
    if (rects.size() > 1) {
        // The pool is made at the first call with more than one rectangle, then kept until
        // close().
        if (!m_pool)
            m_pool = std::make_unique<EncodePool>(EncodePool::default_threads());
        m_pool->run(rects.size(), one);
    } else if (!rects.empty()) {
        one(0);
    }
    std::vector<Piece> out;
    out.reserve(rects.size());
    const std::int64_t budget = data_budget(max_packet);
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const std::int64_t lost =
            fit_pieces(frame, rects[i], fmt, quality, budget, out, std::move(data[i]));
        // The flag is touched only when something was lost, so the warning appears once per
        // grabber and not on every frame.
        if (lost > 0 && !std::exchange(m_told_lost, true))
            qCWarning(lcCapture).noquote()
                << QStringLiteral("Част от картината не се побира в %1 байта — пропусната")
                       .arg(max_packet);
    }
    return out;
}

Tiles Grabber::_tiles(std::uint64_t frame, int w, int h, int fmt, std::vector<Piece> pieces,
                      bool clear) const {
    Tiles out;
    out.reserve(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Rect& r = pieces[i].rect;
        // The clear flag goes on the first tile and the last flag on the final one; a single tile
        // can carry both. The order of the pieces therefore matters.
        const TileInfo info{.frame = frame,
                            .mon_w = w,
                            .mon_h = h,
                            .x = r.x0,
                            .y = r.y0,
                            .w = r.width(),
                            .h = r.height(),
                            .fmt = fmt,
                            .last = i + 1 == pieces.size(),
                            .clear = clear && i == 0};
        out.emplace_back(info, std::move(pieces[i].data));
    }
    return out;
}

// Stamps every square a piece touches, even partly: with squares of 32, a piece from x 30 to 65
// marks columns 0, 1 and 2. A later stamp replaces the earlier one, which restarts the quiet time.
void Grabber::_mark_lossy(const std::vector<Piece>& pieces, clock::time_point now) {
    for (const Piece& piece : pieces) {
        const Rect& r = piece.rect;
        for (int by = r.y0 / REFINE_BLOCK; by * REFINE_BLOCK < r.y1 && by < m_blocks_y; ++by)
            for (int bx = r.x0 / REFINE_BLOCK; bx * REFINE_BLOCK < r.x1 && bx < m_blocks_x; ++bx)
                m_lossy[static_cast<std::size_t>(by) * m_blocks_x + bx] = now;
    }
}

// Returns the tiles of what changed since the last grab, or none if nothing did or `divert` took
// the change. State is updated only after encoding succeeds, so a throw leaves the same change to
// be found next time.
Tiles Grabber::grab(clock::time_point now) {
    if (!m_source)
        throw std::runtime_error("the grabber is closed");
    const Preset& p = preset(quality);
    const FrameView full = m_source->grab(mon);
    // The copies below use the monitor's dimensions, so an image of another size would put them
    // out of bounds.
    if (full.width != mon.width || full.height != mon.height)
        throw std::runtime_error("the grab does not match the monitor");
    const auto [w, h] = size();
    const bool scaled = w != full.width || h != full.height;
    const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
    const std::size_t full_row = static_cast<std::size_t>(full.width) * 4;
    // Taken before keep_full() may move the buffer. It is read only on the path where m_full
    // already has the right size, so the pointer still holds there.
    const FrameView full_prev{m_full.data(), full.width, full.height, full.width * 4};
    // The last grab at the monitor's size, brought up to date in `box`.
    const auto keep_full = [&](const Rect& box) {
        m_full.resize(full_row * full.height);
        const std::size_t bytes = static_cast<std::size_t>(box.width()) * 4;
        for (int y = box.y0; y < box.y1; ++y)
            std::memcpy(m_full.data() + full_row * y + static_cast<std::size_t>(box.x0) * 4,
                        full.pixel(box.x0, y), bytes);
    };
    // The previous frame brought up to date in `box`: outside it nothing differs.
    const auto keep_box = [&](const Rect& box, const FrameView& cur) {
        const std::size_t bytes = static_cast<std::size_t>(box.width()) * 4;
        for (int y = box.y0; y < box.y1; ++y)
            std::memcpy(m_prev.data() + row_bytes * y + static_cast<std::size_t>(box.x0) * 4,
                        cur.pixel(box.x0, y), bytes);
    };

    // Reads and clears the request in one step, so one made while this grab runs stays for the
    // next.
    const bool forced = force_full.exchange(false);
    if (forced || m_prev.empty() || m_prev_w != w || m_prev_h != h ||
        (scaled && m_full.size() != full_row * full.height)) {
        FrameView cur = full;
        std::vector<Piece> pieces;
        try {
            if (scaled) {
                m_scaled.resize(row_bytes * h);
                scale_part(full, m_scaled.data(), w, h, Rect{0, 0, w, h}, Filter::Bilinear);
                cur = FrameView{m_scaled.data(), w, h, w * 4};
            }
            pieces = _whole(cur, p);
        } catch (...) {
            // A failed grab changes nothing: the fresh picture is still due.
            if (forced)
                force_full = true;
            throw;
        }
        if (scaled) {
            keep_full(Rect{0, 0, full.width, full.height});
        } else {
            // A preset that does not scale needs neither copy: their memory goes back.
            std::vector<std::uint8_t>().swap(m_full);
            std::vector<std::uint8_t>().swap(m_scaled);
        }
        m_prev.resize(row_bytes * h);
        // Copied row by row because the source's stride may be wider than the row.
        for (int y = 0; y < h; ++y)
            std::memcpy(m_prev.data() + row_bytes * y, cur.pixel(0, y), row_bytes);
        m_prev_w = w;
        m_prev_h = h;
        // Rounded up so that a partial square at the edge gets a stamp too: a width of 100 with
        // squares of 32 makes 4 columns.
        m_blocks_x = (w + REFINE_BLOCK - 1) / REFINE_BLOCK;
        m_blocks_y = (h + REFINE_BLOCK - 1) / REFINE_BLOCK;
        m_lossy.assign(static_cast<std::size_t>(m_blocks_x) * m_blocks_y, EXACT);
        _mark_lossy(pieces, now);
        ++frame_id;
        return _tiles(frame_id, w, h, p.fmt, std::move(pieces), true);
    }

    // A scaling preset compares at the monitor's size first: a still screen costs no scaling,
    // and only the part a change reaches is scaled again.
    FrameView cur = full;
    Rect area{0, 0, w, h};
    std::optional<Rect> full_box;
    if (scaled) {
        full_box = diff_box(full_prev, full, Rect{0, 0, full.width, full.height});
        if (!full_box)
            return {};
        area = scaled_reach(*full_box, full.width, full.height, w, h);
        // Only `area` is rewritten; the rest of m_scaled keeps the pixels of earlier scalings,
        // which the full-size comparison showed to be unchanged.
        scale_part(full, m_scaled.data(), w, h, area, Filter::Bilinear);
        cur = FrameView{m_scaled.data(), w, h, w * 4};
    }
    const FrameView before = *prev();
    const std::optional<Rect> box = diff_box(before, cur, area);
    if (!box) {
        // Without this the same invisible change would be found and scaled again at every grab.
        if (full_box)
            keep_full(*full_box); // a change too fine to survive the scaling
        return {};
    }
    if (divert && divert(cur, *box)) {
        // The video took the change. It is lossy everywhere it paints, and its settling sends
        // one exact picture of the whole screen, so no square waits for a resend meanwhile.
        if (full_box)
            keep_full(*full_box);
        keep_box(*box, cur);
        std::fill(m_lossy.begin(), m_lossy.end(), EXACT);
        // The number moves on although no tiles are returned, unlike the returns above for an
        // unchanged picture.
        ++frame_id;
        return {};
    }
    const std::vector<Rect> rects = changed_tiles(before, cur, *box);
    // A change covering everything goes through _whole(), which uses and renews the size estimate.
    // The tiles still go without the clear flag.
    std::vector<Piece> pieces = rects.size() == 1 && rects[0] == Rect{0, 0, w, h}
                                    ? _whole(cur, p)
                                    : _encode(cur, rects, p.fmt, p.q);
    // Only after the encoding: a failed one leaves the change to be found again.
    if (full_box)
        keep_full(*full_box);
    keep_box(*box, cur);
    _mark_lossy(pieces, now);
    ++frame_id;
    return _tiles(frame_id, w, h, p.fmt, std::move(pieces), false);
}

// The oldest stamp decides: stamps at 100 and 250 ms with a quiet time of 500 ms give 600 ms. A
// refine() at that moment takes the first square and leaves the other until 750.
std::optional<Grabber::clock::time_point> Grabber::refine_due() const {
    const int quiet = preset(quality).refine_ms;
    if (quiet <= 0 || m_prev.empty())
        return std::nullopt;
    std::optional<clock::time_point> first;
    for (const clock::time_point t : m_lossy)
        if (t != EXACT && (!first || t < *first))
            first = t;
    if (!first)
        return std::nullopt;
    return *first + std::chrono::milliseconds(quiet);
}

Tiles Grabber::refine(clock::time_point now) {
    const int quiet = preset(quality).refine_ms;
    if (!m_source || quiet <= 0 || m_prev.empty())
        return {};
    const auto due = [&](int bx, int by) {
        const clock::time_point t = m_lossy[static_cast<std::size_t>(by) * m_blocks_x + bx];
        return t != EXACT && t + std::chrono::milliseconds(quiet) <= now;
    };
    // Runs of due squares row by row, a run joining the one above when it has the same span;
    // then cut into cells of at most TILE a side, which stay on the square grid.
    std::vector<Rect> runs; // in squares
    // Indices of the runs that reached the previous row. They are indices and not pointers because
    // `runs` may reallocate as it grows.
    std::vector<std::size_t> open;
    for (int by = 0; by < m_blocks_y; ++by) {
        std::vector<std::size_t> next;
        for (int bx = 0; bx < m_blocks_x;) {
            if (!due(bx, by)) {
                ++bx;
                continue;
            }
            int end = bx;
            while (end < m_blocks_x && due(end, by))
                ++end;
            // Squares 2 to 4 due in rows 0 and 1 make one run {2, 0, 5, 2}. If row 1 had only 2
            // and 3, it would start its own run {2, 1, 4, 2}.
            const auto above = std::find_if(open.begin(), open.end(), [&](std::size_t i) {
                return runs[i].x0 == bx && runs[i].x1 == end;
            });
            if (above != open.end()) {
                runs[*above].y1 = by + 1;
                next.push_back(*above);
            } else {
                runs.push_back(Rect{bx, by, end, by + 1});
                next.push_back(runs.size() - 1);
            }
            bx = end;
        }
        // A run not continued in this row drops out, so a later row cannot join it across a gap.
        open = std::move(next);
    }
    constexpr int CELL = TILE / REFINE_BLOCK * REFINE_BLOCK;
    const int w = m_prev_w;
    const int h = m_prev_h;
    std::vector<Rect> cells;
    std::int64_t pixels = 0;
    for (const Rect& run : runs) {
        // From squares to pixels; the last column and row may reach past the picture, so they are
        // clipped.
        const Rect r{run.x0 * REFINE_BLOCK, run.y0 * REFINE_BLOCK,
                     std::min(w, run.x1 * REFINE_BLOCK), std::min(h, run.y1 * REFINE_BLOCK)};
        for (int y = r.y0; y < r.y1; y += CELL)
            for (int x = r.x0; x < r.x1; x += CELL) {
                const Rect cell{x, y, std::min(x + CELL, r.x1), std::min(y + CELL, r.y1)};
                // The first cell is taken whatever its size, so each pass makes progress. The
                // break ends only this row of cells: smaller cells further on may still fit, and
                // squares left out stay due for another pass.
                if (!cells.empty() &&
                    pixels + std::int64_t(cell.width()) * cell.height() > REFINE_PASS_PIXELS)
                    break;
                pixels += std::int64_t(cell.width()) * cell.height();
                cells.push_back(cell);
            }
    }
    if (cells.empty())
        return {};
    const FrameView exact = *prev();
    // Encodes the kept picture, not a new grab, so the tiles match what the stamps describe. The
    // stamps are cleared afterwards, so if encoding throws, the squares stay due.
    std::vector<Piece> pieces = _encode(exact, cells, protocol::FMT_WEBP, LOSSLESS);
    for (const Rect& c : cells)
        for (int by = c.y0 / REFINE_BLOCK; by * REFINE_BLOCK < c.y1; ++by)
            for (int bx = c.x0 / REFINE_BLOCK; bx * REFINE_BLOCK < c.x1; ++bx)
                m_lossy[static_cast<std::size_t>(by) * m_blocks_x + bx] = EXACT;
    ++frame_id;
    return _tiles(frame_id, w, h, protocol::FMT_WEBP, std::move(pieces), false);
}

} // namespace capture
