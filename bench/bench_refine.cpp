// vurn-bench-refine: the exact resend of settled regions over the recorded sequences. Each
// sequence is played as one grab per period of the preset, the viewer's copy decoded beside it;
// after the last change the screen stays still. Prints per sequence and preset, without the
// resend (as before) and with it: the bytes while the picture moves, the bytes after the last
// change, the PSNR of the copy a second after the last change, and the time from the last
// change until every pixel of the copy equals the frame (the preset's frame: for fast the
// scaled screen). The resend passes' own encoding time counts into that time as measured.
// Then the fast preset's downscale with libyuv's bilinear and box filters: bytes at its JPEG
// quality and PSNR against the screen (the scaled frame scaled back up).
//   vurn-bench-refine --frames ROOT   (ROOT holding typing/, scroll/, move/)

#include "recorded_frames.h"

#include "link/protocol.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QStringList>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

using clock_type = capture::Grabber::clock;

// The viewer's copy of the frame.
struct Canvas {
    QImage image;
    void draw(const capture::Tiles& tiles) {
        for (const auto& [t, data] : tiles) {
            if (image.size() != QSize(t.mon_w, t.mon_h) || t.clear) {
                image = QImage(t.mon_w, t.mon_h, QImage::Format_RGB32);
                image.fill(Qt::black);
            }
            QImage tile;
            if (!tile.loadFromData(data))
                throw std::runtime_error("a tile does not decode");
            tile = tile.convertToFormat(QImage::Format_RGB32);
            for (int y = 0; y < t.h; ++y)
                std::memcpy(image.scanLine(t.y + y) + t.x * 4, tile.constScanLine(y),
                            std::size_t(t.w) * 4);
        }
    }
};

QImage image_of(const capture::FrameView& f) {
    return QImage(f.data, f.width, f.height, f.stride, QImage::Format_RGB32);
}

// PSNR over the three colours of two pictures of one size; 99 when they are equal.
double psnr(const QImage& a, const QImage& b) {
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const int d[] = {qRed(ra[x]) - qRed(rb[x]), qGreen(ra[x]) - qGreen(rb[x]),
                             qBlue(ra[x]) - qBlue(rb[x])};
            for (int v : d)
                sum += v * v;
        }
    }
    const double mse = sum / (3.0 * a.width() * a.height());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

bool exact(const QImage& canvas, const capture::FrameView& f) {
    if (canvas.width() != f.width || canvas.height() != f.height)
        return false;
    for (int y = 0; y < f.height; ++y) {
        const auto* a = reinterpret_cast<const std::uint32_t*>(canvas.constScanLine(y));
        const auto* b = reinterpret_cast<const std::uint32_t*>(f.pixel(0, y));
        for (int x = 0; x < f.width; ++x)
            if (((a[x] ^ b[x]) & 0x00FFFFFFu) != 0)
                return false;
    }
    return true;
}

long long bytes_of(const capture::Tiles& tiles) {
    long long n = 0;
    for (const auto& [info, data] : tiles)
        n += data.size() + protocol::HEADER_SIZE;
    return n;
}

struct Run {
    long long moving_bytes = 0;  // the grabs' up to the last change
    long long resent_moving = 0; // resends up to the last change (the settled parts)
    long long after_bytes = 0;   // everything after it
    double psnr_after_1s = 0;
    double exact_ms = -1; // -1: never within the still time
    int passes = 0;
};

// One sequence at one preset; `resend` calls refine where the stream loop would.
Run play(const bench_support::Recording& rec, const QString& preset, bool resend) {
    capture::Grabber g(std::make_unique<bench_support::PlaybackSource>(rec), 1, preset);
    const capture::Preset& p = capture::preset(preset);
    const auto period = std::chrono::duration_cast<clock_type::duration>(
        std::chrono::duration<double>(1.0 / p.fps));
    Canvas canvas;
    Run run;
    auto t = clock_type::now();
    const std::size_t frames = rec.frames.size();
    auto last_change = clock_type::time_point::max();
    // Resend passes between two grabs, each at its due time plus the time it took.
    const auto resend_until = [&](clock_type::time_point until, long long& bytes) {
        while (resend) {
            const auto due = g.refine_due();
            if (!due || std::max(*due, t) >= until)
                return;
            t = std::max(*due, t);
            const auto t0 = clock_type::now();
            const capture::Tiles tiles = g.refine(t);
            t += clock_type::now() - t0;
            bytes += bytes_of(tiles);
            canvas.draw(tiles);
            if (t > last_change) {
                ++run.passes;
                if (run.exact_ms < 0 && exact(canvas.image, *g.prev()))
                    run.exact_ms =
                        std::chrono::duration<double, std::milli>(t - last_change).count();
            }
        }
    };
    // A pass that ran long delays the next grab, as it does in the stream loop.
    for (std::size_t i = 0; i < frames; ++i) {
        const auto grab_at = t;
        const capture::Tiles tiles = g.grab(t);
        run.moving_bytes += bytes_of(tiles);
        canvas.draw(tiles);
        if (i + 1 < frames) {
            resend_until(grab_at + period, run.resent_moving);
            t = std::max(t, grab_at + period);
        } else {
            last_change = grab_at;
        }
    }
    // Still from here: grabs find nothing; the frame the copy must equal is the last one.
    const capture::FrameView want = *g.prev();
    const auto end = last_change + std::chrono::seconds(3);
    bool measured_psnr = false;
    while (t < end) {
        if (run.exact_ms < 0 && exact(canvas.image, want))
            run.exact_ms = std::chrono::duration<double, std::milli>(t - last_change).count();
        resend_until(t + period, run.after_bytes);
        if (!measured_psnr && t >= last_change + std::chrono::seconds(1)) {
            run.psnr_after_1s = psnr(canvas.image, image_of(want));
            measured_psnr = true;
        }
        t += period;
        const capture::Tiles tiles = g.grab(t);
        if (!tiles.empty())
            throw std::runtime_error("a still screen sent a change");
    }
    return run;
}

// The fast preset's downscale of every frame of `rec` with `filter`: total JPEG bytes at the
// preset's quality, and the mean PSNR of the decoded frame scaled back up against the screen.
std::pair<long long, double> filter_figures(const bench_support::Recording& rec,
                                            capture::Filter filter) {
    const capture::Preset& p = capture::preset(QStringLiteral("fast"));
    const int w = static_cast<int>(std::floor(rec.width * p.scale));
    const int h = static_cast<int>(std::floor(rec.height * p.scale));
    std::vector<std::uint8_t> small(std::size_t(w) * h * 4);
    long long bytes = 0;
    double psnr_sum = 0;
    for (const auto& frame : rec.frames) {
        const capture::FrameView src{frame.data(), rec.width, rec.height, rec.width * 4};
        capture::scale_part(src, small.data(), w, h, capture::Rect{0, 0, w, h}, filter);
        const QByteArray jpeg =
            capture::encode_image(capture::FrameView{small.data(), w, h, w * 4}, p.fmt, p.q);
        bytes += jpeg.size();
        QImage decoded;
        decoded.loadFromData(jpeg);
        const QImage back =
            decoded.convertToFormat(QImage::Format_RGB32)
                .scaled(rec.width, rec.height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        psnr_sum += psnr(back, image_of(src));
    }
    return {bytes, psnr_sum / static_cast<double>(rec.frames.size())};
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString root;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i)
        if (args[i] == QLatin1String("--frames"))
            root = args[i + 1];
    if (root.isEmpty()) {
        std::fprintf(stderr, "usage: vurn-bench-refine --frames ROOT\n");
        return 2;
    }
    try {
        std::printf("%-7s %-9s | %-23s | %-59s\n", "", "", "without resend",
                    "with the exact resend after 300 ms still");
        std::printf("%-7s %-9s | %9s %6s %6s | %9s %9s %9s %6s %9s %6s\n", "seq", "preset",
                    "moving B", "PSNR1s", "exact", "moving B", "resent B", "after B", "PSNR1s",
                    "exact ms", "passes");
        for (const char* seq : {"typing", "scroll", "move"}) {
            const bench_support::Recording rec =
                bench_support::load_recording(QDir(root).filePath(QLatin1String(seq)));
            for (const char* preset : {"sharp", "balanced", "fast"}) {
                const Run before = play(rec, QString::fromLatin1(preset), false);
                const Run after = play(rec, QString::fromLatin1(preset), true);
                std::printf("%-7s %-9s | %9lld %6.2f %6s | %9lld %9lld %9lld %6.2f %9.1f %6d\n",
                            seq, preset, before.moving_bytes, before.psnr_after_1s,
                            before.exact_ms < 0 ? "never" : "yes", after.moving_bytes,
                            after.resent_moving, after.after_bytes, after.psnr_after_1s,
                            after.exact_ms, after.passes);
            }
        }
        std::printf(
            "\nfast preset's downscale (JPEG q%d), bytes over the sequence and mean PSNR of "
            "the frame scaled back up\n",
            capture::preset(QStringLiteral("fast")).q);
        std::printf("%-7s %12s %8s %12s %8s\n", "seq", "bilinear B", "PSNR", "box B", "PSNR");
        for (const char* seq : {"typing", "scroll", "move"}) {
            const bench_support::Recording rec =
                bench_support::load_recording(QDir(root).filePath(QLatin1String(seq)));
            const auto [bb, bp] = filter_figures(rec, capture::Filter::Bilinear);
            const auto [xb, xp] = filter_figures(rec, capture::Filter::Box);
            std::printf("%-7s %12lld %8.2f %12lld %8.2f\n", seq, bb, bp, xb, xp);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vurn-bench-refine: %s\n", e.what());
        return 1;
    }
    return 0;
}
