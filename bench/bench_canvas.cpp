// bench_canvas: the viewer's side of the picture, on one core: the process is pinned to the CPU
// it starts on, so the canvas's decoding jobs share that core with the GUI thread. The recorded
// screens (--frames DIR, else VURN_FRAMES, holding typing/, scroll/ and move/) are encoded as the
// host's balanced preset sends them, and each figure stands beside the same tiles decoded with
// QImage::fromData and drawn with QPainter:
//
//   1. a 1920×1080 full-frame JPEG stream: every recorded frame as one whole-frame tile, through
//      the frame image alone and through the canvas (decode, copy, scaled repaint);
//   2. the typing stream: the tiles the host's grabber cuts from the typing sequence;
//   3. the scroll sequence shown at 15 fps in real time: the process's CPU share of one core.
//
// Needs an X server (the canvas is shown). Build without sanitizers for figures.

#include "recorded_frames.h"

#include "link/protocol.h"
#include "ui/viewer/canvas.h"
#include "ui/viewer/frame_image.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QTimer>

#include <sched.h>
#include <sys/resource.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <numeric>

namespace {

using Clock = std::chrono::steady_clock;
using Frame = std::vector<std::pair<protocol::TileHeader, QByteArray>>;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double cpu_ms() {
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(self.ru_utime) + ms(self.ru_stime);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double mean(const std::vector<double>& v) {
    return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

protocol::TileHeader header_of(const capture::TileInfo& t) {
    return {static_cast<std::uint32_t>(t.frame),
            t.mon_w,
            t.mon_h,
            t.x,
            t.y,
            t.w,
            t.h,
            t.fmt,
            (t.last ? protocol::FLAG_LAST : 0) | (t.clear ? protocol::FLAG_CLEAR : 0)};
}

// What the host's grabber sends for each recorded frame at the balanced preset; the first is
// the fresh picture.
std::vector<Frame> stream(const bench_support::Recording& rec, int count) {
    capture::Grabber grabber(std::make_unique<bench_support::PlaybackSource>(rec, true), 1,
                             QStringLiteral("balanced"));
    std::vector<Frame> frames;
    for (int i = 0; i < count; ++i) {
        Frame frame;
        for (const auto& [info, data] : grabber.grab())
            frame.emplace_back(header_of(info), data);
        frames.push_back(std::move(frame));
    }
    return frames;
}

// Every recorded frame as one whole-frame JPEG tile at the balanced quality.
std::vector<Frame> whole_frames(const std::vector<const bench_support::Recording*>& recs) {
    const capture::Preset& balanced = capture::preset(QStringLiteral("balanced"));
    std::vector<Frame> frames;
    std::uint32_t id = 0;
    for (const bench_support::Recording* rec : recs)
        for (const auto& pixels : rec->frames) {
            const capture::FrameView view{pixels.data(), rec->width, rec->height, rec->width * 4};
            const int flags = protocol::FLAG_LAST | (id == 0 ? protocol::FLAG_CLEAR : 0);
            frames.push_back({{{++id, rec->width, rec->height, 0, 0, rec->width, rec->height,
                                protocol::FMT_JPEG, flags},
                               capture::encode_image(view, balanced.fmt, balanced.q)}});
        }
    return frames;
}

// The old way: a QImage per tile from Qt's decoder, drawn onto the frame with a painter.
void qt_apply(QImage& frame, const Frame& tiles) {
    for (const auto& [h, data] : tiles) {
        if (frame.size() != QSize(h.mon_w, h.mon_h)) {
            frame = QImage(h.mon_w, h.mon_h, QImage::Format_RGB32);
            frame.fill(viewer::BLANK);
        }
        const QImage tile = QImage::fromData(data, h.fmt == protocol::FMT_WEBP ? "webp" : "jpeg");
        QPainter painter(&frame);
        painter.drawImage(h.x, h.y, tile);
    }
}

// Milliseconds per frame of `apply` over every frame but the first (which sets up the picture).
std::vector<double> per_frame(const std::vector<Frame>& frames,
                              const std::function<void(const Frame&)>& apply) {
    std::vector<double> ms;
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto start = Clock::now();
        apply(frames[i]);
        if (i > 0)
            ms.push_back(ms_since(start));
    }
    return ms;
}

void row(const char* what, const std::vector<double>& ms) {
    const double m = mean(ms);
    std::printf("  %-44s %8.3f ms/frame (median %7.3f)  %7.1f fps\n", what, m, median(ms),
                m > 0 ? 1000.0 / m : 0.0);
}

// Counts the canvas's paints.
class Paints : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        count += e->type() == QEvent::Paint;
        return false;
    }
};
Paints paints;

// Pushes a frame through the canvas and waits until it is on screen: decoded (on the job
// thread for a whole frame), copied in and repainted.
void show_on(viewer::Canvas& canvas, const Frame& frame) {
    const int before = paints.count;
    bool last = false;
    for (const auto& [h, data] : frame) {
        canvas.apply_tile(h, data);
        last = last || (h.flags & protocol::FLAG_LAST);
    }
    while (last && paints.count == before)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// The raw decoder, both transforms, for the choice of the accurate one.
void idct_figures(const std::vector<Frame>& frames) {
    tjhandle handle = tjInitDecompress();
    std::vector<unsigned char> out(1920 * 1080 * 4);
    for (const int flags : {0, TJFLAG_FASTDCT}) {
        std::vector<double> ms = per_frame(frames, [&](const Frame& f) {
            const QByteArray& d = f[0].second;
            tjDecompress2(handle, reinterpret_cast<const unsigned char*>(d.constData()),
                          static_cast<unsigned long>(d.size()), out.data(), 1920, 1920 * 4, 1080,
                          TJPF_BGRA, flags);
        });
        row(flags ? "TurboJPEG alone, fast transform" : "TurboJPEG alone, accurate transform", ms);
    }
    tjDestroy(handle);
}

} // namespace

int main(int argc, char** argv) {
    // Before Qt starts its threads, so that every thread of the process shares this core.
    cpu_set_t one;
    CPU_ZERO(&one);
    const int cpu = sched_getcpu();
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0)
        std::perror("sched_setaffinity");

    QApplication app(argc, argv);
    QString dir = qEnvironmentVariable("VURN_FRAMES");
    const QStringList args = app.arguments();
    int seconds = 10;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--frames") && i + 1 < args.size())
            dir = args[++i];
        else if (args[i] == QLatin1String("--seconds") && i + 1 < args.size())
            seconds = args[++i].toInt();
        else {
            std::fprintf(stderr, "usage: bench_canvas [--frames DIR] [--seconds N]\n");
            return 2;
        }
    }
    if (dir.isEmpty()) {
        std::fprintf(stderr,
                     "bench_canvas: --frames DIR or VURN_FRAMES (typing/, scroll/, move/)\n");
        return 2;
    }
    try {
        const bench_support::Recording typing = bench_support::load_recording(dir + "/typing");
        const bench_support::Recording scroll = bench_support::load_recording(dir + "/scroll");
        const bench_support::Recording move = bench_support::load_recording(dir + "/move");

        viewer::Canvas canvas;
        canvas.resize(1100, 700);
        canvas.installEventFilter(&paints);
        canvas.show();
        QElapsedTimer shown;
        shown.start();
        while (shown.elapsed() < 300)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::printf("bench_canvas: one core (cpu %d), canvas 1100x700, balanced preset\n", cpu);

        // 1. Whole frames.
        const std::vector<Frame> whole = whole_frames({&typing, &scroll, &move});
        qint64 bytes = 0;
        for (const Frame& f : whole)
            bytes += f[0].second.size();
        std::printf("\n1. 1920x1080 full-frame JPEG stream: %zu frames, %.0f KiB a frame\n",
                    whole.size(), bytes / 1024.0 / static_cast<double>(whole.size()));
        viewer::FrameImage image;
        row("frame image (TurboJPEG into its memory)",
            per_frame(whole, [&](const Frame& f) { image.apply(f[0].first, f[0].second); }));
        QImage qt_frame;
        row("QImage::fromData + QPainter::drawImage",
            per_frame(whole, [&](const Frame& f) { qt_apply(qt_frame, f); }));
        idct_figures(whole);
        row("canvas: decode off-thread, copy, repaint",
            per_frame(whole, [&](const Frame& f) { show_on(canvas, f); }));
        row("canvas: repaint alone (scaled, smooth)",
            per_frame(whole, [&](const Frame&) { canvas.repaint(); }));

        // 2. Typing.
        const std::vector<Frame> typed = stream(typing, static_cast<int>(typing.frames.size()));
        size_t tiles = 0;
        bytes = 0;
        for (size_t i = 1; i < typed.size(); ++i)
            for (const auto& [h, data] : typed[i]) {
                ++tiles;
                bytes += data.size();
            }
        std::printf("\n2. typing stream: %zu frames, %.1f tiles and %.1f KiB a frame\n",
                    typed.size() - 1, tiles / static_cast<double>(typed.size() - 1),
                    bytes / 1024.0 / static_cast<double>(typed.size() - 1));
        viewer::FrameImage typed_image;
        row("frame image", per_frame(typed, [&](const Frame& f) {
                for (const auto& [h, data] : f)
                    typed_image.apply(h, data);
            }));
        QImage typed_qt;
        row("QImage::fromData + QPainter::drawImage",
            per_frame(typed, [&](const Frame& f) { qt_apply(typed_qt, f); }));
        row("canvas: decode, repaint of the changed part",
            per_frame(typed, [&](const Frame& f) { show_on(canvas, f); }));

        // 3. The scroll sequence at 15 fps in real time.
        const int count = seconds * 15;
        const std::vector<Frame> scrolled = stream(scroll, count + 1);
        std::printf("\n3. scroll sequence at 15 fps for %d s (%zu recorded frames, looped)\n",
                    seconds, scroll.frames.size());
        show_on(canvas, scrolled[0]);
        size_t next = 1;
        QTimer pace;
        pace.setTimerType(Qt::PreciseTimer);
        pace.setInterval(1000 / 15);
        QObject::connect(&pace, &QTimer::timeout, [&] {
            if (next >= scrolled.size()) {
                pace.stop();
                app.quit();
                return;
            }
            for (const auto& [h, data] : scrolled[next])
                canvas.apply_tile(h, data);
            ++next;
        });
        const double cpu0 = cpu_ms();
        const auto wall0 = Clock::now();
        pace.start();
        app.exec();
        while (canvas.decoding())
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const double cpu_share = (cpu_ms() - cpu0) / ms_since(wall0) * 100;
        std::printf("  %-44s %8.1f %% of one core\n", "viewer process (canvas shown)", cpu_share);

        std::vector<double> own;
        std::vector<double> qt;
        viewer::FrameImage scroll_image;
        QImage scroll_qt;
        own = per_frame(scrolled, [&](const Frame& f) {
            for (const auto& [h, data] : f)
                scroll_image.apply(h, data);
        });
        qt = per_frame(scrolled, [&](const Frame& f) { qt_apply(scroll_qt, f); });
        std::printf("  %-44s %8.1f %% of one core\n", "  decoding alone, frame image",
                    mean(own) * 15 / 10);
        std::printf("  %-44s %8.1f %% of one core\n", "  decoding alone, QImage::fromData",
                    mean(qt) * 15 / 10);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_canvas: %s\n", e.what());
        return 1;
    }
    return 0;
}
