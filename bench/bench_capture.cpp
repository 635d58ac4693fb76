// The capture path piece by piece on 1920×1080 frames: the X server grab, the comparison (against
// plain memcmp of the same buffers), scaling, and encoding for each preset. Content comes from
// the recorded sequences in $VURN_FRAMES (a folder holding typing/, scroll/, move/).

#include "recorded_frames.h"

#include "link/protocol.h"

#include <QDir>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>

namespace {

using bench_support::Recording;

// Loads the recording on the first call and keeps the outcome in a static, so later benchmarks
// share one copy and the returned pointer stays valid until exit. An unset variable and a failed
// load both end as a null pointer, and a failed load is not retried.
const Recording* typing() {
    static const std::optional<Recording> rec = []() -> std::optional<Recording> {
        const QByteArray root = qgetenv("VURN_FRAMES");
        if (root.isEmpty())
            return std::nullopt;
        try {
            return bench_support::load_recording(
                QDir(QString::fromLocal8Bit(root)).filePath("typing"));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }();
    return rec ? &*rec : nullptr;
}

// Borrows the vector's memory, so the vector must outlive the view and must not be resized
// meanwhile. Rows are taken as tightly packed at 4 bytes a pixel: a width of 1920 gives a stride
// of 7680.
capture::FrameView view(const std::vector<std::uint8_t>& f, int w, int h) {
    return {f.data(), w, h, w * 4};
}

// A macro because it declares `rec` in the calling benchmark and returns from it. It has to come
// before the timing loop and before any use of `rec`.
#define NEED_FRAMES(state)                                                                         \
    const Recording* rec = typing();                                                               \
    if (!rec) {                                                                                    \
        (state).SkipWithError("set VURN_FRAMES to the folder of the recorded sequences");          \
        return;                                                                                    \
    }

void BM_grab_x11(benchmark::State& state) {
    std::unique_ptr<capture::ScreenSource> source;
    try {
        source = capture::open_screen_source();
    } catch (const std::exception& e) {
        // Turns a failed open into a skipped benchmark, so those that need only recordings can
        // still run.
        state.SkipWithError(e.what());
        return;
    }
    const capture::Monitor mon = source->monitors().at(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(source->grab(mon).data);
    state.SetLabel(std::to_string(mon.width) + "x" + std::to_string(mon.height));
    // The 64-bit iteration count comes first, so the whole product is computed in 64 bits; a
    // 1920×1080 monitor counts 8,294,400 bytes per grab.
    state.SetBytesProcessed(state.iterations() * mon.width * mon.height * 4);
}
BENCHMARK(BM_grab_x11)->Unit(benchmark::kMillisecond);

// Grab and compare with the previous grab: what a still period costs on the live server.
void BM_grab_x11_compare(benchmark::State& state) {
    std::unique_ptr<capture::ScreenSource> source;
    try {
        source = capture::open_screen_source();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const capture::Monitor mon = source->monitors().at(1);
    const capture::FrameView first = source->grab(mon);
    // An owned copy that is not refreshed in the loop: each iteration is compared with this first
    // grab, so a lasting change on screen counts as a difference from then on.
    std::vector<std::uint8_t> prev(first.data,
                                   first.data + std::size_t(first.stride) * first.height);
    for (auto _ : state) {
        const capture::FrameView cur = source->grab(mon);
        benchmark::DoNotOptimize(capture::diff_box(view(prev, mon.width, mon.height), cur,
                                                   {0, 0, mon.width, mon.height}));
    }
}
BENCHMARK(BM_grab_x11_compare)->Unit(benchmark::kMillisecond);

// The baseline: a plain memcmp of two equal frames in separate buffers.
void BM_memcmp_identical(benchmark::State& state) {
    NEED_FRAMES(state);
    const std::vector<std::uint8_t> a = rec->frames[0], b = rec->frames[0];
    for (auto _ : state)
        benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), a.size()));
    // Counts both buffers, since comparing equal frames has to read each to the end: 16,588,800
    // bytes per iteration at 1920×1080.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * a.size()));
}
BENCHMARK(BM_memcmp_identical)->Unit(benchmark::kMillisecond);

// 0: identical, 1: one changed pixel in the middle, 2: every pixel changed.
void BM_compare(benchmark::State& state) {
    NEED_FRAMES(state);
    const int w = rec->width, h = rec->height;
    const std::vector<std::uint8_t> a = rec->frames[0];
    std::vector<std::uint8_t> b = a;
    // XOR makes the byte differ whatever it held. At 1920×1080 the pixel is (960, 540), at byte
    // (540 * 1920 + 960) * 4 = 4,151,040.
    if (state.range(0) == 1)
        b[(static_cast<std::size_t>(h / 2) * w + w / 2) * 4] ^= 0x40;
    // One flipped bit in the first byte of every 4-byte pixel is enough to make all pixels differ.
    if (state.range(0) == 2)
        for (std::size_t i = 0; i < b.size(); i += 4)
            b[i] ^= 0x40;
    for (auto _ : state)
        benchmark::DoNotOptimize(capture::diff_box(view(a, w, h), view(b, w, h), {0, 0, w, h}));
    state.SetLabel(state.range(0) == 0 ? "identical" : state.range(0) == 1 ? "one pixel" : "all");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * a.size()));
}
BENCHMARK(BM_compare)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_scale_fast(benchmark::State& state) {
    NEED_FRAMES(state);
    const int w = rec->width, h = rec->height;
    // The casts truncate: 1920×1080 becomes 1267×712. The output buffer is allocated once, outside
    // the timing.
    const int dw = static_cast<int>(w * 0.66), dh = static_cast<int>(h * 0.66);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(dw) * dh * 4);
    for (auto _ : state)
        capture::scale_bilinear(view(rec->frames[0], w, h), out.data(), dw, dh);
}
BENCHMARK(BM_scale_fast)->Unit(benchmark::kMillisecond);

// A whole frame at the preset's size: 0 sharp, 1 balanced, 2 fast.
void BM_encode_full(benchmark::State& state) {
    NEED_FRAMES(state);
    const capture::Preset& p = capture::QUALITY[state.range(0)];
    int w = rec->width, h = rec->height;
    std::vector<std::uint8_t> frame = rec->frames.back();
    // Scaling happens before the loop, so only encoding is timed. It needs a separate output
    // buffer because the source is still being read, and w and h change only after the view of the
    // old size has been used.
    if (p.scale != 1.0) {
        const int dw = static_cast<int>(w * p.scale), dh = static_cast<int>(h * p.scale);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(dw) * dh * 4);
        capture::scale_bilinear(view(frame, w, h), out.data(), dw, dh);
        frame = std::move(out);
        w = dw;
        h = dh;
    }
    std::size_t bytes = 0;
    for (auto _ : state)
        bytes =
            static_cast<std::size_t>(capture::encode_image(view(frame, w, h), p.fmt, p.q).size());
    state.SetLabel(std::string(p.name) + " " + std::to_string(bytes / 1024) + " KiB");
}
BENCHMARK(BM_encode_full)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The tiles of one typing step (a few small ones), encoded with the preset: 0 sharp, 1 balanced.
void BM_encode_typing_step(benchmark::State& state) {
    NEED_FRAMES(state);
    const capture::Preset& p = capture::QUALITY[state.range(0)];
    const int w = rec->width, h = rec->height;
    // A step from the middle of the sequence: with 100 frames it compares 49 and 50. The recording
    // needs at least two frames for i - 1 to be valid.
    const std::size_t i = rec->frames.size() / 2;
    const capture::FrameView a = view(rec->frames[i - 1], w, h), b = view(rec->frames[i], w, h);
    // Empty when the two frames are equal, so it is checked before being dereferenced below.
    const auto box = capture::diff_box(a, b, {0, 0, w, h});
    if (!box) {
        state.SkipWithError("the middle typing frames are equal");
        return;
    }
    const std::vector<capture::Rect> tiles = capture::changed_tiles(a, b, *box);
    // Each tile is encoded in place: its view starts at the tile's top-left pixel and keeps the
    // full frame's stride, so no pixels are copied out first.
    for (auto _ : state)
        for (const capture::Rect& r : tiles)
            benchmark::DoNotOptimize(capture::encode_image(
                {b.pixel(r.x0, r.y0), r.width(), r.height(), b.stride}, p.fmt, p.q));
    state.SetLabel(std::string(p.name) + " " + std::to_string(tiles.size()) + " tiles");
}
BENCHMARK(BM_encode_typing_step)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// grab() of a still screen: one import and one comparison, nothing sent.
void BM_grab_still(benchmark::State& state) {
    NEED_FRAMES(state);
    Recording still;
    still.width = rec->width;
    still.height = rec->height;
    still.frames = {rec->frames[0]};
    capture::Grabber g(std::make_unique<bench_support::PlaybackSource>(still), 1,
                       QStringLiteral("balanced"));
    // The first grab delivers the fresh picture and is left out of the timing; the timed ones then
    // find nothing changed.
    g.grab();
    for (auto _ : state)
        benchmark::DoNotOptimize(g.grab());
}
BENCHMARK(BM_grab_still)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
