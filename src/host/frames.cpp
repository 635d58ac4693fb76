// Comparison, tiling and scaling of BGRX frames. The loops run over whole 32-bit words in fixed
// blocks so that GCC vectorises them at -O2; the fourth byte is masked out at the end.

#include "host/capture.h"

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace capture {
namespace {

// Pixels are read as words straight from byte buffers (the X server's segment, our copies).
using Word = std::uint32_t __attribute__((may_alias));
constexpr std::uint32_t COLOUR = 0x00FFFFFF; // blue, green, red of a little-endian BGRX word
constexpr int BLOCK = 16;

const Word* row(const FrameView& f, int y) {
    return reinterpret_cast<const Word*>(f.data + static_cast<std::ptrdiff_t>(y) * f.stride);
}

// OR of a^b over n words, colour bits only.
std::uint32_t masked_or(const Word* a, const Word* b, int n) {
    std::uint32_t acc = 0;
    int i = 0;
    for (; i + BLOCK <= n; i += BLOCK) {
        std::uint32_t block = 0;
        for (int k = 0; k < BLOCK; ++k)
            block |= a[i + k] ^ b[i + k];
        acc |= block;
    }
    for (; i < n; ++i)
        acc |= a[i] ^ b[i];
    return acc & COLOUR;
}

bool span_differs(const Word* a, const Word* b, int n) {
    if (n <= 0 || std::memcmp(a, b, static_cast<std::size_t>(n) * 4) == 0)
        return false;
    return masked_or(a, b, n) != 0;
}

// First index in [from, to) whose colour differs, or `to`.
int first_diff(const Word* a, const Word* b, int from, int to) {
    int i = from;
    for (; i + BLOCK <= to; i += BLOCK) {
        if (masked_or(a + i, b + i, BLOCK) != 0)
            break;
    }
    for (; i < to; ++i) {
        if (((a[i] ^ b[i]) & COLOUR) != 0)
            return i;
    }
    return to;
}

// One past the last index in [from, to) whose colour differs, or `from`.
int last_diff(const Word* a, const Word* b, int from, int to) {
    int i = to;
    for (; i - BLOCK >= from; i -= BLOCK) {
        if (masked_or(a + i - BLOCK, b + i - BLOCK, BLOCK) != 0)
            break;
    }
    for (; i > from; --i) {
        if (((a[i - 1] ^ b[i - 1]) & COLOUR) != 0)
            return i;
    }
    return from;
}

// `parts` spans from `from` to `to` as their edges (both ends included); inner edges go down to
// a multiple of CELL_ALIGN unless that would empty a span.
std::vector<int> edges(int from, int to, int parts) {
    std::vector<int> out{from};
    for (int i = 1; i < parts; ++i) {
        const int exact = from + static_cast<int>(static_cast<std::int64_t>(to - from) * i / parts);
        int edge = exact / CELL_ALIGN * CELL_ALIGN;
        if (edge <= out.back())
            edge = exact;
        if (edge > out.back() && edge < to)
            out.push_back(edge);
    }
    out.push_back(to);
    return out;
}

// The point at which a side from `from` to `to` is halved.
int middle(int from, int to) {
    const int exact = from + (to - from) / 2;
    const int aligned = exact / CELL_ALIGN * CELL_ALIGN;
    return aligned > from ? aligned : exact;
}

} // namespace

std::vector<Rect> split_grid(const Rect& area, std::int64_t estimate, std::int64_t budget) {
    const int w = area.width();
    const int h = area.height();
    if (w <= 0 || h <= 0)
        return {};
    if (budget <= 0 || estimate <= 0)
        return {area};
    const std::int64_t cells =
        std::max<std::int64_t>(1, (3 * estimate + 2 * budget - 1) / (2 * budget));
    const double side = std::sqrt(static_cast<double>(w) * h / static_cast<double>(cells));
    const int cols = std::clamp(static_cast<int>(std::lround(w / side)), 1, w);
    const int rows = std::clamp(static_cast<int>((cells + cols - 1) / cols), 1, h);
    const std::vector<int> xs = edges(area.x0, area.x1, cols);
    const std::vector<int> ys = edges(area.y0, area.y1, rows);
    std::vector<Rect> out;
    out.reserve((xs.size() - 1) * (ys.size() - 1));
    for (std::size_t r = 0; r + 1 < ys.size(); ++r)
        for (std::size_t c = 0; c + 1 < xs.size(); ++c)
            out.push_back(Rect{xs[c], ys[r], xs[c + 1], ys[r + 1]});
    return out;
}

std::int64_t fit_pieces(const FrameView& frame, const Rect& rect, int fmt, int quality,
                        std::int64_t budget, std::vector<Piece>& out, QByteArray data) {
    if (data.isEmpty()) {
        const FrameView part{frame.pixel(rect.x0, rect.y0), rect.width(), rect.height(),
                             frame.stride};
        data = encode_image(part, fmt, quality);
    }
    if (budget <= 0 || data.size() <= budget) {
        out.push_back(Piece{rect, std::move(data)});
        return 0;
    }
    const bool wide = rect.width() >= rect.height();
    if ((wide ? rect.width() : rect.height()) <= CELL_ALIGN)
        return static_cast<std::int64_t>(rect.width()) * rect.height();
    Rect first = rect;
    Rect second = rect;
    if (wide)
        first.x1 = second.x0 = middle(rect.x0, rect.x1);
    else
        first.y1 = second.y0 = middle(rect.y0, rect.y1);
    return fit_pieces(frame, first, fmt, quality, budget, out) +
           fit_pieces(frame, second, fmt, quality, budget, out);
}

std::optional<Rect> diff_box(const FrameView& a, const FrameView& b, const Rect& area) {
    const int width = area.width();
    if (width <= 0 || area.height() <= 0)
        return std::nullopt;
    int top = area.y0;
    while (top < area.y1 && !span_differs(row(a, top) + area.x0, row(b, top) + area.x0, width))
        ++top;
    if (top == area.y1)
        return std::nullopt;
    int bottom = area.y1;
    while (bottom - 1 > top &&
           !span_differs(row(a, bottom - 1) + area.x0, row(b, bottom - 1) + area.x0, width))
        --bottom;
    // Columns: only those outside the bounds found so far are searched in each row.
    int left = area.x1;
    int right = area.x0;
    for (int y = top; y < bottom && (left > area.x0 || right < area.x1); ++y) {
        const Word* ra = row(a, y);
        const Word* rb = row(b, y);
        if (left > area.x0)
            left = first_diff(ra, rb, area.x0, left);
        if (right < area.x1)
            right = last_diff(ra, rb, std::max(right, left), area.x1);
    }
    return Rect{left, top, right, bottom};
}

std::vector<Rect> changed_tiles(const FrameView& prev, const FrameView& cur, const Rect& box) {
    const std::int64_t w = cur.width;
    const std::int64_t h = cur.height;
    // MERGE_FULL_RATIO as a fraction, so that exactly 60 % compares exactly.
    static_assert(MERGE_FULL_RATIO == 3.0 / 5.0);
    if (5 * static_cast<std::int64_t>(box.width()) * box.height() >= 3 * w * h)
        return {Rect{0, 0, cur.width, cur.height}};
    std::vector<Rect> tiles;
    for (int ty = box.y0; ty < box.y1; ty += TILE) {
        for (int tx = box.x0; tx < box.x1; tx += TILE) {
            const Rect cell{tx, ty, std::min(tx + TILE, box.x1), std::min(ty + TILE, box.y1)};
            if (const auto inner = diff_box(prev, cur, cell))
                tiles.push_back(*inner);
        }
    }
    return tiles;
}

void scale_bilinear(const FrameView& src, std::uint8_t* dst, int dst_w, int dst_h) {
    // libyuv's ARGB is B, G, R, A in memory: BGRX goes in as it is.
    if (libyuv::ARGBScale(src.data, src.stride, src.width, src.height, dst, dst_w * 4, dst_w, dst_h,
                          libyuv::kFilterBilinear) != 0)
        throw std::runtime_error("scaling failed");
}

void scale_part(const FrameView& src, std::uint8_t* dst, int dst_w, int dst_h, const Rect& clip,
                Filter filter) {
    if (clip.width() <= 0 || clip.height() <= 0)
        return;
    // The clip's start enters libyuv's fixed-point steps exactly as the whole resize reaches it.
    if (libyuv::ARGBScaleClip(src.data, src.stride, src.width, src.height, dst, dst_w * 4, dst_w,
                              dst_h, clip.x0, clip.y0, clip.width(), clip.height(),
                              filter == Filter::Box ? libyuv::kFilterBox
                                                    : libyuv::kFilterBilinear) != 0)
        throw std::runtime_error("scaling failed");
}

Rect scaled_reach(const Rect& changed, int src_w, int src_h, int dst_w, int dst_h) {
    // A destination pixel reads the source around its centre, at most two source pixels past
    // its own footprint whichever filter; a pixel more on each side covers the rounding.
    const auto down = [](int v, int dst, int src) {
        return static_cast<int>(std::floor(static_cast<double>(v) * dst / src));
    };
    const auto up = [](int v, int dst, int src) {
        return static_cast<int>(std::ceil(static_cast<double>(v) * dst / src));
    };
    return Rect{std::max(0, down(changed.x0 - 2, dst_w, src_w) - 1),
                std::max(0, down(changed.y0 - 2, dst_h, src_h) - 1),
                std::min(dst_w, up(changed.x1 + 2, dst_w, src_w) + 1),
                std::min(dst_h, up(changed.y1 + 2, dst_h, src_h) + 1)};
}

} // namespace capture
