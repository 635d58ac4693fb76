// The grabber's later passes over frames in memory: the exact resend of regions that went still,
// the scaling preset's compare-first path and the encoding pool behind both.

#include "host/capture.h"
#include "host/encode_pool.h"
#include "host/frame_util.h"

#include "link/protocol.h"
#include "support/test_support.h"

#include <QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>

using capture::Grabber;
using capture::Rect;
using testing_support::Frame;
using testing_support::ScreensSource;
using namespace std::chrono_literals;

namespace {

constexpr int W = 400;
constexpr int H = 300;

// The viewer's copy: tiles drawn where they belong, fresh pictures starting from magenta.
struct Canvas {
    QImage image;
    std::vector<Rect> last_frame; // the rectangles of the latest frame's tiles

    void draw(const capture::Tiles& tiles) {
        last_frame.clear();
        for (const auto& [t, data] : tiles) {
            if (image.size() != QSize(t.mon_w, t.mon_h) || t.clear) {
                image = QImage(t.mon_w, t.mon_h, QImage::Format_RGB32);
                image.fill(Qt::magenta);
            }
            QImage tile;
            ASSERT_TRUE(tile.loadFromData(data)) << "tile at " << t.x << "," << t.y;
            ASSERT_EQ(tile.size(), QSize(t.w, t.h));
            tile = tile.convertToFormat(QImage::Format_RGB32);
            for (int y = 0; y < t.h; ++y)
                std::memcpy(image.scanLine(t.y + y) + t.x * 4, tile.constScanLine(y),
                            std::size_t(t.w) * 4);
            last_frame.push_back(Rect{t.x, t.y, t.x + t.w, t.y + t.h});
        }
    }
};

// Pixels of `want` (tightly packed or not) that differ from the canvas in colour.
int wrong_pixels(const QImage& canvas, const capture::FrameView& want) {
    if (canvas.width() != want.width || canvas.height() != want.height)
        return want.width * want.height;
    int wrong = 0;
    for (int y = 0; y < want.height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(canvas.constScanLine(y));
        for (int x = 0; x < want.width; ++x) {
            const std::uint8_t* p = want.pixel(x, y);
            wrong += qRgb(p[2], p[1], p[0]) != (row[x] | 0xff000000u);
        }
    }
    return wrong;
}

// The screen as the preset's frame: scaled for a scaling preset, as the whole resize makes it.
std::vector<std::uint8_t> as_frame(const Frame& screen, std::pair<int, int> size) {
    const auto [w, h] = size;
    std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
    if (w == screen.width && h == screen.height) {
        for (int y = 0; y < h; ++y)
            std::memcpy(out.data() + std::size_t(y) * w * 4, screen.view().pixel(0, y),
                        std::size_t(w) * 4);
    } else {
        capture::scale_bilinear(screen.view(), out.data(), w, h);
    }
    return out;
}

bool overlaps(const Rect& a, const Rect& b) {
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

struct RefineCase {
    const char* name;
    const char* preset;
    std::int64_t max_packet;
};

class Refine : public testing::TestWithParam<RefineCase> {
protected:
    testing_support::ScopedEnv no_wayland{"WAYLAND_DISPLAY", ""};
    testing_support::ScopedEnv x11_session{"XDG_SESSION_TYPE", "x11"};
    std::shared_ptr<ScreensSource::Screens> screens = std::make_shared<ScreensSource::Screens>();
};

// The first picture and a changed region go out lossily; once they were still for the quiet
// time, the resends make the viewer's copy equal the frame in every pixel, and then nothing is
// due any more.
TEST_P(Refine, ASettledScreenEndsExactlyEqual) {
    const RefineCase& c = GetParam();
    screens->frames.push_back(testing_support::text_screen(W, H, 1));
    Frame changed = screens->frames[0];
    const Frame other = testing_support::text_screen(W, H, 2);
    for (int y = 40; y < 200; ++y)
        std::memcpy(changed.bytes.data() + std::size_t(y) * changed.stride + 100 * 4,
                    other.view().pixel(100, y), 150 * 4);
    screens->frames.push_back(changed);
    Grabber g(std::make_unique<ScreensSource>(screens), 1, QString::fromLatin1(c.preset));
    g.max_packet = c.max_packet;
    const auto quiet = std::chrono::milliseconds(capture::preset(g.quality).refine_ms);
    ASSERT_GT(quiet.count(), 0);
    const auto t0 = Grabber::clock::time_point{} + 1h;

    Canvas canvas;
    canvas.draw(g.grab(t0));
    ASSERT_EQ(g.refine_due(), t0 + quiet);
    const std::vector<std::uint8_t> first = as_frame(screens->frames[0], g.size());
    const capture::FrameView first_view{first.data(), g.size().first, g.size().second,
                                        g.size().first * 4};
    EXPECT_GT(wrong_pixels(canvas.image, first_view), 0) << "the fixture must lose in JPEG/WebP";

    screens->shown = 1;
    canvas.draw(g.grab(t0 + 100ms));
    EXPECT_EQ(g.refine_due(), t0 + quiet) << "the unchanged rest is due first";
    EXPECT_TRUE(g.refine(t0 + quiet - 1ms).empty()) << "nothing before the quiet time";

    const std::vector<std::uint8_t> want = as_frame(changed, g.size());
    const capture::FrameView want_view{want.data(), g.size().first, g.size().second,
                                       g.size().first * 4};
    const std::int64_t budget = c.max_packet;
    // Passes until nothing is due; at t0 + quiet only what the first picture alone covered.
    auto at = t0 + quiet;
    int passes = 0;
    while (g.refine_due() && passes < 50) {
        at = std::max(at, *g.refine_due());
        const capture::Tiles tiles = g.refine(at);
        ASSERT_FALSE(tiles.empty()) << "due but nothing sent";
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            const auto& [t, data] = tiles[i];
            EXPECT_EQ(t.fmt, protocol::FMT_WEBP);
            EXPECT_FALSE(t.clear);
            EXPECT_EQ(t.last, i + 1 == tiles.size());
            EXPECT_EQ(t.frame, tiles[0].first.frame);
            if (budget > 0) {
                EXPECT_LE(capture::packet(t, data).size(), budget);
            }
        }
        canvas.draw(tiles);
        ++passes;
    }
    EXPECT_FALSE(g.refine_due());
    EXPECT_EQ(wrong_pixels(canvas.image, want_view), 0);
    EXPECT_TRUE(g.refine(at + 10s).empty()) << "an exact screen is sent once only";
    EXPECT_TRUE(g.grab(at + 10s).empty()) << "a resend is no change";
}

INSTANTIATE_TEST_SUITE_P(Presets, Refine,
                         testing::Values(RefineCase{"sharp", "sharp", 0},
                                         RefineCase{"balanced", "balanced", 0},
                                         RefineCase{"fast", "fast", 0},
                                         RefineCase{"balanced_small_messages", "balanced", 8192}),
                         [](const auto& info) { return std::string(info.param.name); });

// A square that moves every frame for two seconds: nothing of it is resent while it moves (the
// settled rest is, once), and a quiet time after it stopped the copy is exact.
TEST_F(Refine, AMovingPictureGetsNoResendWhileItMoves) {
    const Frame base = testing_support::text_screen(W, H, 3);
    constexpr int SIDE = 60;
    constexpr int STEPS = 30; // at 15 frames a second
    for (int i = 0; i < STEPS; ++i) {
        Frame f = base;
        const Frame photo = testing_support::text_screen(W, H, 10 + std::uint32_t(i));
        for (int y = 0; y < SIDE; ++y)
            std::memcpy(f.bytes.data() + std::size_t(100 + y) * f.stride + (20 + 9 * i) * 4,
                        photo.view().pixel(0, y), SIDE * 4);
        screens->frames.push_back(f);
    }
    Grabber g(std::make_unique<ScreensSource>(screens), 1, QStringLiteral("balanced"));
    const auto t0 = Grabber::clock::time_point{} + 1h;
    Canvas canvas;
    canvas.draw(g.grab(t0));
    // The first picture settles before the square starts.
    auto at = t0 + 1s;
    while (g.refine_due())
        canvas.draw(g.refine(at));
    std::int64_t resent_pixels = 0;
    for (int i = 1; i < STEPS; ++i) {
        at += 66ms;
        screens->shown = std::size_t(i);
        canvas.draw(g.grab(at));
        ASSERT_FALSE(canvas.last_frame.empty()) << "step " << i;
        const Rect square{20 + 9 * i, 100, 20 + 9 * i + SIDE, 100 + SIDE};
        for (const auto probe : {at, at + 33ms}) {
            if (g.refine_due() && *g.refine_due() <= probe) {
                const capture::Tiles tiles = g.refine(probe);
                for (const auto& [t, data] : tiles) {
                    const Rect r{t.x, t.y, t.x + t.w, t.y + t.h};
                    EXPECT_FALSE(overlaps(r, square)) << "step " << i;
                    resent_pixels += std::int64_t(t.w) * t.h;
                }
                canvas.draw(tiles);
            }
        }
    }
    // The square's trail (where it was) settles 300 ms after it left; its last place is moving
    // until the end, so the trail may be resent, never more than the path it swept.
    EXPECT_LE(resent_pixels, std::int64_t(9 * STEPS + SIDE + 2 * 64) * (SIDE + 2 * 64));
    const auto stop = at;
    // Its last place goes exactly only once it has been still for the quiet time.
    const Rect last_square{20 + 9 * (STEPS - 1), 100, 20 + 9 * (STEPS - 1) + SIDE, 100 + SIDE};
    while (g.refine_due() && *g.refine_due() < stop + 300ms) {
        const capture::Tiles tiles = g.refine(*g.refine_due());
        for (const auto& [t, data] : tiles)
            EXPECT_FALSE(overlaps(Rect{t.x, t.y, t.x + t.w, t.y + t.h}, last_square));
        canvas.draw(tiles);
    }
    while (g.refine_due())
        canvas.draw(g.refine(std::max(stop + 300ms, *g.refine_due())));
    const Frame& last = screens->frames.back();
    EXPECT_EQ(wrong_pixels(canvas.image, last.view()), 0);
}

// The scaling preset compares at the monitor's size and rescales only what a change reaches:
// after every grab its frame is exactly the resize of the whole screen, and a still screen or
// a change elsewhere sends nothing beyond what changed.
TEST_F(Refine, ScaledFrameFollowsTheWholeResizeAfterPartialChanges) {
    constexpr int SW = 641;
    constexpr int SH = 357; // odd sizes: the scaled grid does not line up with the source's
    std::mt19937 random(7);
    screens->frames.push_back(testing_support::text_screen(SW, SH, 4));
    const auto rect = [&](int max_side) {
        const int w = 1 + int(random() % unsigned(max_side));
        const int h = 1 + int(random() % unsigned(max_side));
        const int x = int(random() % unsigned(SW - w + 1));
        const int y = int(random() % unsigned(SH - h + 1));
        return Rect{x, y, x + w, y + h};
    };
    for (int i = 0; i < 24; ++i) {
        Frame f = screens->frames.back();
        // Single pixels, edges and corners among them, and larger boxes.
        const Rect r = i == 0   ? Rect{0, 0, 1, 1}
                       : i == 1 ? Rect{SW - 1, SH - 1, SW, SH}
                       : i == 2 ? Rect{SW - 3, 0, SW, SH}
                                : rect(i % 3 ? 9 : 200);
        f.fill(r.x0, r.y0, r.width(), r.height(), 0x00ff00u * std::uint32_t(i % 2) + 0x402000u);
        screens->frames.push_back(f);
    }
    Grabber g(std::make_unique<ScreensSource>(screens), 1, QStringLiteral("fast"));
    const auto [w, h] = g.size();
    ASSERT_LT(w, SW);
    ASSERT_FALSE(g.grab().empty());
    for (std::size_t i = 1; i < screens->frames.size(); ++i) {
        screens->shown = i;
        g.grab();
        const std::vector<std::uint8_t> want = as_frame(screens->frames[i], {w, h});
        const capture::FrameView prev = *g.prev();
        int wrong = 0;
        for (int y = 0; y < h; ++y)
            wrong += std::memcmp(prev.pixel(0, y), want.data() + std::size_t(y) * w * 4,
                                 std::size_t(w) * 4) != 0;
        EXPECT_EQ(wrong, 0) << "rows differ after change " << i;
        EXPECT_TRUE(g.grab().empty()) << "still after change " << i;
    }
}

TEST(EncodePool, RunsEveryIndexOnceAndRethrowsTheFirstFailure) {
    for (const int threads : {0, 1, 3}) {
        SCOPED_TRACE(threads);
        capture::EncodePool pool(threads);
        for (const std::size_t n : {std::size_t(1), std::size_t(7), std::size_t(100)}) {
            std::vector<std::atomic<int>> calls(n);
            pool.run(n, [&](std::size_t i) { ++calls[i]; });
            for (std::size_t i = 0; i < n; ++i)
                EXPECT_EQ(calls[i], 1) << "index " << i << " of " << n;
        }
        std::atomic<int> ran{0};
        EXPECT_THROW(pool.run(20,
                              [&](std::size_t i) {
                                  ++ran;
                                  if (i == 5)
                                      throw std::runtime_error("piece 5");
                              }),
                     std::runtime_error);
        EXPECT_EQ(ran, 20) << "the other pieces still run";
        // The pool stays usable after a failure.
        std::atomic<int> after{0};
        pool.run(4, [&](std::size_t) { ++after; });
        EXPECT_EQ(after, 4);
    }
}

} // namespace
