#include "host/capture.h"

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
    return max_packet > 0 ? std::max<std::int64_t>(1, max_packet - protocol::HEADER_SIZE) : 0;
}

} // namespace

const Preset& preset(const QString& name) {
    for (const Preset& p : QUALITY) {
        if (name == QLatin1String(p.name))
            return p;
    }
    return QUALITY[1];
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
    index = monitor >= 1 && static_cast<std::size_t>(monitor) < list.size() ? monitor : 1;
    mon = static_cast<std::size_t>(index) < list.size() ? list[static_cast<std::size_t>(index)]
                                                        : Monitor{};
    m_prev.clear();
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
        wake.wait_until(deadline);
        return false;
    }
    return m_source->wait_changes(wake, deadline);
}

bool Grabber::take_changes() {
    return m_source && m_source->take_changes();
}

void Grabber::close() noexcept {
    m_source.reset();
    // The frame buffers go too: a closed grabber may be kept a while by its owner.
    std::vector<std::uint8_t>().swap(m_prev);
    std::vector<std::uint8_t>().swap(m_scaled);
    m_prev_w = m_prev_h = 0;
}

std::vector<Piece> Grabber::_whole(const FrameView& frame, const Preset& p) {
    const Rect all{0, 0, frame.width, frame.height};
    const std::int64_t budget = data_budget(max_packet);
    std::vector<Piece> out;
    if (budget == 0) {
        out.push_back(Piece{all, encode_image(frame, p.fmt, p.q)});
        return out;
    }
    const bool known =
        m_whole.preset == &p && m_whole.w == frame.width && m_whole.h == frame.height;
    std::int64_t estimate = known ? m_whole.bytes : 0;
    QByteArray data;
    if (estimate <= budget) {
        // The common case: the picture fits whole, encoded once as before.
        data = encode_image(frame, p.fmt, p.q);
        estimate = data.size();
    }
    if (estimate <= budget) {
        out.push_back(Piece{all, std::move(data)});
    } else {
        for (const Rect& cell : split_grid(all, estimate, budget))
            _fit(frame, cell, p, {}, out);
    }
    std::int64_t bytes = 0;
    for (const Piece& piece : out)
        bytes += piece.data.size();
    m_whole = WholeSize{&p, frame.width, frame.height, bytes};
    return out;
}

void Grabber::_fit(const FrameView& frame, const Rect& rect, const Preset& p, QByteArray data,
                   std::vector<Piece>& out) {
    const std::int64_t budget = data_budget(max_packet);
    const std::int64_t lost = fit_pieces(frame, rect, p.fmt, p.q, budget, out, std::move(data));
    if (lost > 0 && !std::exchange(m_told_lost, true))
        qCWarning(lcCapture).noquote()
            << QStringLiteral("Част от картината не се побира в %1 байта — пропусната")
                   .arg(max_packet);
}

Tiles Grabber::_tiles(std::uint64_t frame, int w, int h, const Preset& p, std::vector<Piece> pieces,
                      bool clear) const {
    Tiles out;
    out.reserve(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Rect& r = pieces[i].rect;
        const TileInfo info{.frame = frame,
                            .mon_w = w,
                            .mon_h = h,
                            .x = r.x0,
                            .y = r.y0,
                            .w = r.width(),
                            .h = r.height(),
                            .fmt = p.fmt,
                            .last = i + 1 == pieces.size(),
                            .clear = clear && i == 0};
        out.emplace_back(info, std::move(pieces[i].data));
    }
    return out;
}

Tiles Grabber::grab() {
    if (!m_source)
        throw std::runtime_error("the grabber is closed");
    const Preset& p = preset(quality);
    FrameView cur = m_source->grab(mon);
    if (cur.width != mon.width || cur.height != mon.height)
        throw std::runtime_error("the grab does not match the monitor");
    const auto [w, h] = size();
    if (w != cur.width || h != cur.height) {
        m_scaled.resize(static_cast<std::size_t>(w) * h * 4);
        scale_bilinear(cur, m_scaled.data(), w, h);
        cur = FrameView{m_scaled.data(), w, h, w * 4};
    }
    const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;

    const bool forced = force_full.exchange(false);
    if (forced || m_prev.empty() || m_prev_w != w || m_prev_h != h) {
        std::vector<Piece> pieces;
        try {
            pieces = _whole(cur, p);
        } catch (...) {
            // A failed grab changes nothing: the fresh picture is still due.
            if (forced)
                force_full = true;
            throw;
        }
        m_prev.resize(row_bytes * h);
        for (int y = 0; y < h; ++y)
            std::memcpy(m_prev.data() + row_bytes * y, cur.pixel(0, y), row_bytes);
        m_prev_w = w;
        m_prev_h = h;
        ++frame_id;
        return _tiles(frame_id, w, h, p, std::move(pieces), true);
    }

    const FrameView before = *prev();
    const std::optional<Rect> box = diff_box(before, cur, Rect{0, 0, w, h});
    if (!box)
        return {};
    const auto keep_box = [&] {
        // Outside the box nothing differs, so refreshing the box brings prev up to date.
        const std::size_t box_bytes = static_cast<std::size_t>(box->width()) * 4;
        for (int y = box->y0; y < box->y1; ++y)
            std::memcpy(m_prev.data() + row_bytes * y + static_cast<std::size_t>(box->x0) * 4,
                        cur.pixel(box->x0, y), box_bytes);
        ++frame_id;
    };
    if (divert && divert(cur, *box)) {
        keep_box();
        return {};
    }
    const std::vector<Rect> rects = changed_tiles(before, cur, *box);
    std::vector<Piece> pieces;
    if (rects.size() == 1 && rects[0] == Rect{0, 0, w, h}) {
        pieces = _whole(cur, p);
    } else {
        pieces.reserve(rects.size());
        for (const Rect& r : rects) {
            const FrameView part{cur.pixel(r.x0, r.y0), r.width(), r.height(), cur.stride};
            _fit(cur, r, p, encode_image(part, p.fmt, p.q), pieces);
        }
    }
    keep_box();
    return _tiles(frame_id, w, h, p, std::move(pieces), false);
}

} // namespace capture
