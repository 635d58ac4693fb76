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

#include "recorded_frames.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString frames_dir;
    QString preset = QStringLiteral("balanced");
    int live_frames = 200;
    int wholes = 20;
    std::int64_t max_packet = 0;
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
        else {
            std::fprintf(stderr, "usage: vurn-bench-pipeline [--frames DIR] [--preset NAME] "
                                 "[--count N (live)] [--whole N] [--max-packet BYTES]\n");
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
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vurn-bench-pipeline: %s\n", e.what());
        return 1;
    }
    return 0;
}
