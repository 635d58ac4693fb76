// vurn-bench-pipeline: the whole grab() (import, scaling, comparison, tiling, encoding) over a
// folder of recorded PNG screenshots, or over the live X server without --frames. Prints
//   frames=N median_ms=X mean_ms=Y tiles=T bytes=B
// over the steady frames (the first, fresh picture excluded), then grabs of a still screen as
//   still: median_ms=X p90_ms=Y
// then the fresh picture itself,
// the whole frame, as
//   whole: ms=X tiles=T bytes=B largest=L
// over --whole N fresh pictures of the last frame (median). --max-packet gives the largest
// tile packet the link would carry (a browser's 262144, say); 0, the default, is no limit.
// With --frames, the same sequence through the hybrid (video while large areas keep changing,
// tiles otherwise, a lossless whole picture once it settles) beside the tiles alone, at the
// preset's pace:
//   hybrid: frames=N video=V keys=K settled=S bytes=B tiles_bytes=T cpu_ms=C tiles_cpu_ms=D
//           encode_ms=E encoder_cpu_ms=F video_encoder_cpu_ms=G psnr_min=P psnr_mean=Q
// bytes and CPU per frame of the sequence (CPU of the whole process, encoder threads included),
// the wall time of the video and settled-picture encoding per frame (bands in parallel), the
// processor time of the video encoders (all bands) per frame of the sequence and per video
// picture, and the
// PSNR of the decoded video pictures against their grabs. --link-mbit M puts a link of M Mbit/s
// behind the hybrid, whose rate control then follows it (default: no limit). --boxes prints each
// grab's changed box instead ("x0 y0 x1 y1", "-" for none).

#include "recorded_frames.h"

#include "host/hybrid.h"
#include "link/protocol.h"
#include "video/h264.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>

#include <cmath>
#include <ctime>
#include <map>
#include <memory>

namespace {

double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// RGB PSNR of two BGRX pictures of the same size.
double psnr(const std::uint8_t* a, const std::uint8_t* b, int w, int h, int stride_a,
            int stride_b) {
    double sum = 0;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* ra = a + static_cast<std::ptrdiff_t>(y) * stride_a;
        const std::uint8_t* rb = b + static_cast<std::ptrdiff_t>(y) * stride_b;
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                const double d = double(ra[x * 4 + c]) - double(rb[x * 4 + c]);
                sum += d * d;
            }
    }
    const double mse = sum / (3.0 * w * h);
    return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The recording through tiles alone and through the hybrid, each at the preset's pace.
void hybrid_figures(const bench_support::Recording& rec, const QString& preset,
                    std::int64_t max_packet, double link_mbit) {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(1.0 / capture::preset(preset).fps));
    const int n = static_cast<int>(rec.frames.size());
    struct Run {
        std::int64_t bytes = 0;
        double cpu = 0;
    };
    const auto tiles_only = [&] {
        capture::Grabber g(std::make_unique<bench_support::PlaybackSource>(rec), 1, preset);
        g.max_packet = max_packet;
        g.grab(); // the fresh picture is the same for both
        Run run;
        const double c0 = cpu_ms();
        for (int i = 1; i < n; ++i)
            for (const auto& [info, data] : g.grab())
                run.bytes += capture::packet(info, data).size();
        run.cpu = cpu_ms() - c0;
        return run;
    }();

    std::map<std::uint64_t, std::unique_ptr<video::H264Decoder>> decoders; // by band
    std::vector<double> scores;
    int current = 0; // the recording's frame being grabbed
    std::vector<std::uint8_t> picture(static_cast<std::size_t>(rec.width) * rec.height * 4);
    std::int64_t bytes = 0;
    double queue = 0;
    const auto receive = [&](const QByteArray& packet) {
        bytes += packet.size();
        queue += static_cast<double>(packet.size());
        const auto unpacked = protocol::unpack_tile(packet);
        if (!unpacked || unpacked->first.fmt != protocol::FMT_H264)
            return true;
        const protocol::TileHeader& h = unpacked->first;
        auto& decoder = decoders[(std::uint64_t(h.y) << 16) | std::uint64_t(h.h)];
        if (!decoder)
            decoder = std::make_unique<video::H264Decoder>();
        const auto size = decoder->decode(unpacked->second);
        if (size && size->width >= rec.width)
            decoder->copy(picture.data() + std::size_t(h.y) * rec.width * 4, rec.width * 4,
                          rec.width, h.h);
        // The whole picture, on its last band.
        if (h.flags & protocol::FLAG_LAST)
            scores.push_back(psnr(picture.data(), rec.frames[current].data(), rec.width, rec.height,
                                  rec.width * 4, rec.width * 4));
        return true;
    };
    // A link of link_mbit behind a queue (0: no limit) tells the rate control what waits.
    capture::Hybrid hybrid({receive, [&] { return static_cast<std::int64_t>(queue); }});
    hybrid.set_enabled(true);
    capture::Grabber g(std::make_unique<bench_support::PlaybackSource>(rec), 1, preset);
    g.max_packet = max_packet;
    hybrid.attach(g);
    auto now = clock::now();
    hybrid.before_grab(period, now);
    g.grab();
    const double c0 = cpu_ms();
    // The sequence, then a still second in which the hybrid settles.
    const int passes = n + static_cast<int>(std::chrono::seconds(1) / period);
    for (int i = 1; i < passes; ++i) {
        now += period;
        queue = link_mbit > 0
                    ? std::max(0.0, queue - link_mbit * 1e6 / 8 *
                                                std::chrono::duration<double>(period).count())
                    : 0.0;
        current = std::min(i, n - 1);
        hybrid.before_grab(period, now);
        capture::Tiles tiles = g.grab();
        for (const auto& [info, data] : tiles)
            bytes += capture::packet(info, data).size();
        hybrid.after_pass(g, tiles, now);
    }
    const double cpu = cpu_ms() - c0;
    const auto& st = hybrid.stats();
    double low = 0, mean = 0;
    if (!scores.empty()) {
        low = *std::min_element(scores.begin(), scores.end());
        mean = std::accumulate(scores.begin(), scores.end(), 0.0) / scores.size();
    }
    const double frames = n - 1;
    std::printf("hybrid: frames=%d video=%lld keys=%lld settled=%lld bytes=%.0f tiles_bytes=%.0f "
                "cpu_ms=%.2f tiles_cpu_ms=%.2f encode_ms=%.2f encoder_cpu_ms=%.2f "
                "video_encoder_cpu_ms=%.2f psnr_min=%.2f psnr_mean=%.2f\n",
                n - 1, static_cast<long long>(st.pictures), static_cast<long long>(st.keys),
                static_cast<long long>(st.settled), bytes / frames, tiles_only.bytes / frames,
                cpu / frames, tiles_only.cpu / frames, st.encode_ms / frames,
                st.encode_cpu_ms / frames,
                st.pictures ? st.encode_cpu_ms / static_cast<double>(st.pictures) : 0.0, low, mean);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString frames_dir;
    QString preset = QStringLiteral("balanced");
    int live_frames = 200;
    int wholes = 20;
    std::int64_t max_packet = 0;
    bool boxes = false;
    double link_mbit = 0;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--frames") && i + 1 < args.size())
            frames_dir = args[++i];
        else if (args[i] == QLatin1String("--preset") && i + 1 < args.size())
            preset = args[++i];
        else if (args[i] == QLatin1String("--count") && i + 1 < args.size())
            live_frames = args[++i].toInt();
        else if (args[i] == QLatin1String("--whole") && i + 1 < args.size())
            wholes = std::max(1, args[++i].toInt());
        else if (args[i] == QLatin1String("--max-packet") && i + 1 < args.size())
            max_packet = args[++i].toLongLong();
        else if (args[i] == QLatin1String("--link-mbit") && i + 1 < args.size())
            link_mbit = args[++i].toDouble();
        else if (args[i] == QLatin1String("--boxes"))
            boxes = true;
        else {
            std::fprintf(stderr, "usage: vurn-bench-pipeline [--frames DIR] [--preset NAME] "
                                 "[--count N (live)] [--whole N] [--max-packet BYTES] [--boxes] "
                                 "[--link-mbit M]\n");
            return 2;
        }
    }
    try {
        bench_support::Recording rec;
        std::unique_ptr<capture::Grabber> grabber;
        int count = live_frames;
        if (!frames_dir.isEmpty()) {
            rec = bench_support::load_recording(frames_dir);
            count = static_cast<int>(rec.frames.size());
            grabber = std::make_unique<capture::Grabber>(
                std::make_unique<bench_support::PlaybackSource>(rec), 1, preset);
        } else {
            grabber = std::make_unique<capture::Grabber>(1, preset);
        }
        grabber->max_packet = max_packet;
        if (boxes) {
            // The changed box of every grab after the first ("-" when none), as the tests'
            // switch-rule fixtures hold them.
            grabber->divert = [](const capture::FrameView&, const capture::Rect& b) {
                std::printf("%d %d %d %d\n", b.x0, b.y0, b.x1, b.y1);
                return true;
            };
            grabber->grab();
            for (int i = 1; i < count; ++i) {
                const auto before = grabber->frame_id;
                grabber->grab();
                if (grabber->frame_id == before)
                    std::printf("-\n");
            }
            return 0;
        }
        std::vector<double> ms;
        long long tiles = 0, bytes = 0;
        for (int i = 0; i < count; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            const capture::Tiles out = grabber->grab();
            const auto t1 = std::chrono::steady_clock::now();
            if (i == 0)
                continue; // the fresh picture
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            tiles += static_cast<long long>(out.size());
            for (const auto& [info, data] : out)
                bytes += data.size();
        }
        if (ms.empty()) {
            std::fprintf(stderr, "need at least two frames\n");
            return 1;
        }
        const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / ms.size();
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
        std::printf("frames=%zu median_ms=%.3f mean_ms=%.3f tiles=%lld bytes=%lld\n", n, median,
                    mean, tiles, bytes);

        // A still screen: playback now repeats the last frame, so each grab finds nothing.
        std::vector<double> still_ms;
        for (int i = 0; i < 50; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            const capture::Tiles out = grabber->grab();
            const auto t1 = std::chrono::steady_clock::now();
            if (frames_dir.isEmpty() || out.empty())
                still_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        std::sort(still_ms.begin(), still_ms.end());
        if (!still_ms.empty())
            std::printf("still: median_ms=%.3f p90_ms=%.3f\n", still_ms[still_ms.size() / 2],
                        still_ms[still_ms.size() * 9 / 10]);

        // Fresh pictures of one screen, what the first picture, a refresh or a quality switch
        // costs: the recording's last frame, which playback now repeats, or the live screen.
        std::vector<double> whole_ms;
        std::size_t whole_tiles = 0;
        long long whole_bytes = 0, largest = 0;
        for (int i = 0; i < wholes; ++i) {
            grabber->force_full = true;
            const auto t0 = std::chrono::steady_clock::now();
            const capture::Tiles out = grabber->grab();
            const auto t1 = std::chrono::steady_clock::now();
            whole_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            whole_tiles = out.size();
            whole_bytes = 0;
            for (const auto& [info, data] : out) {
                whole_bytes += data.size();
                largest = std::max<long long>(largest, capture::packet(info, data).size());
            }
        }
        std::sort(whole_ms.begin(), whole_ms.end());
        std::printf("whole: ms=%.3f tiles=%zu bytes=%lld largest=%lld\n",
                    whole_ms[whole_ms.size() / 2], whole_tiles, whole_bytes, largest);
        if (!frames_dir.isEmpty())
            hybrid_figures(rec, preset, max_packet, link_mbit);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vurn-bench-pipeline: %s\n", e.what());
        return 1;
    }
    return 0;
}
