#include "host/hybrid.h"

#include "link/protocol.h"
#include "video/h264.h"

#include <QLoggingCategory>

#include <webp/encode.h>

#include <algorithm>
#include <ctime>
#include <future>
#include <stdexcept>

// One debug line per video picture, for finding where the latency goes ("video.debug=true").
Q_LOGGING_CATEGORY(lcVideo, "video", QtInfoMsg)

namespace capture {

namespace {

// The calling thread's processor time.
double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

double mono_ms(Hybrid::clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

double ms_between(Hybrid::clock::time_point from, Hybrid::clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Lossless WebP at its fastest: a settled screen is mostly flat areas and text, which it packs
// well, and the viewer's copy then equals the screen.
QByteArray encode_lossless(const FrameView& img) {
    WebPConfig config;
    if (!WebPConfigInit(&config))
        throw std::runtime_error("WebP: version mismatch");
    config.lossless = 1;
    config.method = 0;
    config.quality = 0; // effort, not fidelity, when lossless
    config.exact = 1;
    WebPPicture picture;
    if (!WebPPictureInit(&picture))
        throw std::runtime_error("WebP: version mismatch");
    picture.use_argb = 1;
    picture.width = img.width;
    picture.height = img.height;
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    // BGRX, not BGRA: the fourth byte is no alpha.
    const bool ok =
        WebPPictureImportBGRX(&picture, img.data, img.stride) && WebPEncode(&config, &picture);
    WebPPictureFree(&picture);
    QByteArray out;
    if (ok)
        out = QByteArray(reinterpret_cast<const char*>(writer.mem),
                         static_cast<qsizetype>(writer.size));
    WebPMemoryWriterClear(&writer);
    if (!ok)
        throw std::runtime_error("WebP: lossless encoding failed");
    return out;
}

} // namespace

std::vector<Piece> lossless_pieces(const FrameView& frame, std::int64_t max_packet) {
    const std::int64_t budget = max_packet > 0 ? max_packet - protocol::HEADER_SIZE : 0;
    std::vector<Piece> out;
    // Bands from the top; a band too large is halved (on a multiple of CELL_ALIGN) until it fits.
    std::vector<Rect> todo{Rect{0, 0, frame.width, frame.height}};
    while (!todo.empty()) {
        const Rect r = todo.front();
        todo.erase(todo.begin());
        const FrameView part{frame.pixel(r.x0, r.y0), r.width(), r.height(), frame.stride};
        QByteArray data = encode_lossless(part);
        if (budget > 0 && data.size() > budget && r.height() > CELL_ALIGN) {
            int mid = r.y0 + (r.height() / 2 / CELL_ALIGN) * CELL_ALIGN;
            if (mid <= r.y0)
                mid = r.y0 + r.height() / 2;
            todo.insert(todo.begin(), {Rect{r.x0, r.y0, r.x1, mid}, Rect{r.x0, mid, r.x1, r.y1}});
            continue;
        }
        if (budget > 0 && data.size() > budget)
            throw std::runtime_error("a settled picture does not fit the link's packets");
        out.push_back({r, std::move(data)});
    }
    return out;
}

Hybrid::Hybrid(Link link) : m_link(std::move(link)) {}

Hybrid::~Hybrid() = default;

void Hybrid::set_enabled(bool on) {
    m_enabled = on;
}

void Hybrid::attach(Grabber& grabber) {
    grabber.divert = [this, &grabber](const FrameView& frame, const Rect& box) {
        return _divert(grabber, frame, box);
    };
}

void Hybrid::before_grab(clock::duration period, clock::time_point now) {
    m_period = period;
    m_now = now;
}

Hybrid::clock::duration Hybrid::min_period() const {
    if (!m_rule.video())
        return clock::duration::zero();
    return std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(1.0 / m_rate.fps()));
}

std::vector<Rect> video_bands(int w, int h) {
    std::vector<Rect> out;
    int top = 0;
    for (int i = 1; i <= VIDEO_BANDS; ++i) {
        // Inner edges on a multiple of 16, the codec's block size; only the last band can have
        // an odd height, which its encoder codes one row larger.
        int bottom = i == VIDEO_BANDS ? h : (h * i / VIDEO_BANDS + 8) / 16 * 16;
        bottom = std::clamp(bottom, top, h);
        if (bottom > top)
            out.push_back({0, top, w, bottom});
        top = bottom;
    }
    return out;
}

void Hybrid::_stop_video() {
    m_rule.reset();
    m_bands.clear();
}

bool Hybrid::_divert(Grabber& grabber, const FrameView& frame, const Rect& box) {
    if (!m_enabled)
        return false;
    const auto now = m_now;
    const double share = static_cast<double>(box.width()) * box.height() /
                         (static_cast<double>(frame.width) * frame.height);
    const double period_ms = std::chrono::duration<double, std::milli>(m_period).count();
    const video::Send send = m_rule.grab(share, ms_between(m_epoch, now), period_ms);
    if (send == video::Send::Tiles)
        return false;
    const std::vector<Rect> rects = video_bands(frame.width, frame.height);
    bool key = send == video::Send::Key || m_bands.size() != rects.size();
    for (std::size_t i = 0; !key && i < rects.size(); ++i)
        key = !(m_bands[i].rect == rects[i]);
    struct Out {
        Rect rect;
        QByteArray data;
    };
    std::vector<Out> out(rects.size());
    auto t0 = clock::now();
    auto t_encoded = t0;
    try {
        if (key) {
            m_bands.clear();
            for (const Rect& r : rects) {
                video::EncoderSettings settings;
                settings.width = r.width();
                settings.height = r.height();
                settings.fps = m_rate.fps();
                settings.bitrate = m_rate.bitrate() / static_cast<int>(rects.size());
                m_bands.push_back({r, std::make_unique<video::H264Encoder>(settings)});
            }
        }
        t0 = clock::now();
        // A band the change does not touch keeps its picture: its encoder's last input is what
        // the screen still shows there. A key frame restarts every band.
        std::vector<double> cpu(m_bands.size(), 0.0);
        const auto encode = [&](std::size_t i) {
            Band& b = m_bands[i];
            out[i].rect = b.rect;
            if (!key && (box.y1 <= b.rect.y0 || box.y0 >= b.rect.y1))
                return;
            const double c0 = thread_cpu_ms();
            b.encoder->set_rate(m_rate.bitrate() / static_cast<int>(m_bands.size()), m_rate.fps());
            out[i].data = b.encoder->encode(frame.pixel(0, b.rect.y0), frame.stride, key);
            cpu[i] = thread_cpu_ms() - c0;
        };
        // The bands in parallel: one each on a thread of its own, the last on this one.
        std::vector<std::future<void>> others;
        for (std::size_t i = 0; i + 1 < m_bands.size(); ++i)
            others.push_back(std::async(std::launch::async, encode, i));
        std::exception_ptr failed;
        try {
            encode(m_bands.size() - 1);
        } catch (...) {
            failed = std::current_exception();
        }
        for (auto& f : others) {
            try {
                f.get();
            } catch (...) {
                failed = std::current_exception();
            }
        }
        if (failed)
            std::rethrow_exception(failed);
        t_encoded = clock::now();
        m_stats.encode_ms += ms_between(t0, t_encoded);
        for (const double c : cpu)
            m_stats.encode_cpu_ms += c;
    } catch (const std::exception&) {
        // No video on this host after all: the grab goes as tiles, and so do the next.
        m_enabled = false;
        _stop_video();
        return false;
    }
    const std::uint64_t id = grabber.frame_id + 1; // the number the grab is about to take
    std::vector<QByteArray> packets;
    std::size_t last = out.size();
    for (std::size_t i = 0; i < out.size(); ++i)
        if (!out[i].data.isEmpty())
            last = i;
    if (last == out.size())
        return true; // nothing to send; the next picture carries the change
    for (std::size_t i = 0; i <= last; ++i) {
        if (out[i].data.isEmpty())
            continue;
        const Rect& r = out[i].rect;
        const int flags = (i == last ? protocol::FLAG_LAST : 0) | (key ? protocol::FLAG_KEY : 0);
        packets.push_back(protocol::pack_tile(id, frame.width, frame.height, r.x0, r.y0, r.width(),
                                              r.height(), protocol::FMT_H264, flags, out[i].data));
        if (grabber.max_packet > 0 && packets.back().size() > grabber.max_packet) {
            // Too large for the link: a fresh tile picture instead, and tiles from here.
            _stop_video();
            grabber.force_full = true;
            return true;
        }
    }
    const std::int64_t waiting = m_link.buffered ? m_link.buffered() : 0;
    std::int64_t bytes = 0;
    for (const QByteArray& packet : packets) {
        if (!m_link.send(packet)) {
            _stop_video();
            grabber.force_full = true; // the channel was not open: start over once it is
            return true;
        }
        bytes += packet.size();
    }
    m_rate.sent(ms_between(m_epoch, now), bytes, waiting);
    qCDebug(lcVideo,
            "picture %llu grab %.1f encode %.1f at %.1f sent %.1f bytes %lld queued %lld "
            "rate %d fps %.1f",
            static_cast<unsigned long long>(id), mono_ms(now), mono_ms(t0), mono_ms(t_encoded),
            mono_ms(clock::now()), static_cast<long long>(bytes), static_cast<long long>(waiting),
            m_rate.bitrate(), m_rate.fps());
    ++m_stats.pictures;
    m_stats.keys += key ? 1 : 0;
    m_stats.bytes += bytes;
    return true;
}

void Hybrid::after_pass(Grabber& grabber, const Tiles& tiles, clock::time_point now) {
    if (!tiles.empty() && tiles.front().first.clear) {
        // A fresh tile picture (refresh, new monitor or quality): the video starts over.
        _stop_video();
        return;
    }
    if (m_rule.pass(ms_between(m_epoch, now)) != video::Send::Settled)
        return;
    m_bands.clear(); // the next video starts with key frames anyway
    const std::optional<FrameView> screen = grabber.prev();
    if (!screen)
        return;
    const auto t0 = clock::now();
    std::vector<Piece> pieces;
    try {
        pieces = lossless_pieces(*screen, grabber.max_packet);
    } catch (const std::exception&) {
        grabber.force_full = true; // the preset's own whole picture, then
        return;
    }
    m_stats.encode_ms += ms_between(t0, clock::now());
    const std::uint64_t id = ++grabber.frame_id;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        const int flags = i + 1 == pieces.size() ? protocol::FLAG_LAST : 0;
        const QByteArray packet =
            protocol::pack_tile(id, screen->width, screen->height, p.rect.x0, p.rect.y0,
                                p.rect.width(), p.rect.height(), protocol::FMT_WEBP, flags, p.data);
        if (!m_link.send(packet)) {
            grabber.force_full = true;
            return;
        }
        m_stats.bytes += packet.size();
    }
    ++m_stats.settled;
}

} // namespace capture
