// Pictures cut to the peer's largest message: a grabber over text-heavy screens in memory, the
// tiles it returns checked as a viewer would draw them.

#include "host/capture.h"
#include "host/frame_util.h"

#include "link/protocol.h"
#include "support/test_support.h"

#include <QImage>

#include <gtest/gtest.h>

using capture::Rect;
using testing_support::Frame;
using testing_support::psnr;
using testing_support::ScreensSource;

namespace {

constexpr int W = 1920;
constexpr int H = 1080;
constexpr std::int64_t BROWSER = 262144;

// The frame's pixels as an image (no copy; the frame must outlive it).
QImage image_of(const Frame& f) {
    return QImage(f.bytes.data(), f.width, f.height, f.stride, QImage::Format_RGB32);
}

// What a viewer makes of one frame's tiles: each decoded and drawn at its place, every pixel
// counted as often as a tile covered it.
struct Drawn {
    QImage image = [] {
        QImage i(W, H, QImage::Format_RGB32);
        i.fill(Qt::magenta);
        return i;
    }();
    std::vector<int> times = std::vector<int>(std::size_t(W) * H, 0);

    void draw(const capture::TileInfo& t, const QByteArray& data) {
        QImage tile;
        ASSERT_TRUE(tile.loadFromData(data)) << "tile at " << t.x << "," << t.y;
        ASSERT_EQ(tile.size(), QSize(t.w, t.h));
        tile = tile.convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < t.h; ++y) {
            std::memcpy(image.scanLine(t.y + y) + t.x * 4, tile.constScanLine(y),
                        std::size_t(t.w) * 4);
            for (int x = 0; x < t.w; ++x)
                ++times[std::size_t(t.y + y) * W + t.x + x];
        }
    }
    bool each_pixel_once() const {
        return std::all_of(times.begin(), times.end(), [](int n) { return n == 1; });
    }
};

// The whole frame decoded from one encoding, as the picture would look if it could go whole.
QImage whole(const Frame& f, const capture::Preset& p) {
    QImage image;
    image.loadFromData(capture::encode_image(f.view(), p.fmt, p.q));
    return image.convertToFormat(QImage::Format_RGB32);
}

struct LimitCase {
    const char* name;
    std::int64_t max_packet; // 0: no limit
    const char* preset;
};

class WholePicture : public testing::TestWithParam<LimitCase> {
protected:
    std::shared_ptr<ScreensSource::Screens> screens = [] {
        auto s = std::make_shared<ScreensSource::Screens>();
        s->frames.push_back(testing_support::text_screen(W, H, 1));
        s->frames.push_back(testing_support::text_screen(W, H, 2));
        return s;
    }();
    testing_support::ScopedEnv no_wayland{"WAYLAND_DISPLAY", ""};
    testing_support::ScopedEnv x11_session{"XDG_SESSION_TYPE", "x11"};
};

// The first picture (fresh) and a change of the whole screen (merged into one whole-frame
// picture) each arrive as one frame whose tiles fit the limit and draw the screen.
TEST_P(WholePicture, GoesOutAsCellsThatFitAndDrawTheScreen) {
    const LimitCase& c = GetParam();
    const capture::Preset& p = capture::preset(QString::fromLatin1(c.preset));
    capture::Grabber g(std::make_unique<ScreensSource>(screens), 1, QString::fromLatin1(c.preset));
    g.max_packet = c.max_packet;
    const std::int64_t whole_packet =
        protocol::HEADER_SIZE + capture::encode_image(screens->frames[0].view(), p.fmt, p.q).size();
    ASSERT_GT(whole_packet, BROWSER) << "the screen must be too large for a browser whole";

    for (const bool fresh : {true, false}) {
        SCOPED_TRACE(fresh ? "first picture" : "whole screen changed");
        const Frame& screen = screens->frames[fresh ? 0 : 1];
        screens->shown = fresh ? 0 : 1;
        const capture::Tiles tiles = g.grab();
        ASSERT_FALSE(tiles.empty());
        Drawn drawn;
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            const auto& [t, data] = tiles[i];
            EXPECT_EQ(t.frame, tiles[0].first.frame);
            EXPECT_EQ(t.clear, fresh && i == 0) << "tile " << i;
            EXPECT_EQ(t.last, i + 1 == tiles.size()) << "tile " << i;
            EXPECT_EQ(t.fmt, p.fmt);
            if (c.max_packet > 0) {
                EXPECT_LE(capture::packet(t, data).size(), c.max_packet) << "tile " << i;
            }
            drawn.draw(t, data);
        }
        EXPECT_TRUE(drawn.each_pixel_once());
        const QImage one_piece = whole(screen, p);
        const double got = psnr(drawn.image, image_of(screen));
        if (p.fmt == protocol::FMT_JPEG && (c.max_packet == 0 || c.max_packet >= whole_packet)) {
            // A JPEG that fits goes whole: one tile, the very bytes of one encoding. (A WebP
            // goes as bands encoded side by side, checked below like cells.)
            ASSERT_EQ(tiles.size(), 1u);
            EXPECT_EQ(tiles[0].second, capture::encode_image(screen.view(), p.fmt, p.q));
            continue;
        }
        EXPECT_GT(tiles.size(), 1u);
        // As faithful to the screen as the one whole encoding would have been.
        EXPECT_GT(got, psnr(one_piece, image_of(screen)) - 0.3);
        // JPEG cells on the 16-pixel grid hold the whole picture's very blocks: only the
        // chroma upsampling at their edges differs.
        if (p.fmt == protocol::FMT_JPEG) {
            EXPECT_GT(psnr(drawn.image, one_piece), 60);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, WholePicture,
                         testing::Values(LimitCase{"unlimited", 0, "balanced"},
                                         LimitCase{"our_viewer_24MB", 24'000'000, "balanced"},
                                         LimitCase{"browser_262144", BROWSER, "balanced"},
                                         LimitCase{"default_65536", 65536, "balanced"},
                                         LimitCase{"unlimited_sharp", 0, "sharp"},
                                         LimitCase{"browser_262144_sharp", BROWSER, "sharp"},
                                         LimitCase{"default_65536_sharp", 65536, "sharp"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A change smaller than the whole-frame share goes out as its cells; a cell whose encoding
// is over the limit is halved until each part fits, and the parts cover exactly the change.
TEST(ChangedCells, OneOverTheLimitIsHalvedUntilEachPartFits) {
    testing_support::ScopedEnv no_wayland{"WAYLAND_DISPLAY", ""};
    auto screens = std::make_shared<ScreensSource::Screens>();
    screens->frames.push_back(testing_support::text_screen(W, H, 1));
    const Frame other = testing_support::text_screen(W, H, 2);
    Frame changed = screens->frames[0];
    for (int y = 300; y < 500; ++y)
        std::memcpy(changed.bytes.data() + std::size_t(y) * changed.stride + 400 * 4,
                    other.view().pixel(400, y), 300 * 4);
    screens->frames.push_back(changed);
    const std::int64_t limit = 8192;
    const Rect box = *capture::diff_box(screens->frames[0].view(), changed.view(), {0, 0, W, H});
    ASSERT_LE(box.width(), capture::TILE);
    ASSERT_LE(box.height(), capture::TILE);
    const capture::FrameView cell{changed.view().pixel(box.x0, box.y0), box.width(), box.height(),
                                  changed.stride};
    ASSERT_GT(capture::encode_image(cell, protocol::FMT_JPEG, 62).size(), limit)
        << "the change must be one cell too large for the limit";

    capture::Grabber g(std::make_unique<ScreensSource>(screens), 1, QStringLiteral("balanced"));
    g.max_packet = limit;
    ASSERT_FALSE(g.grab().empty());
    screens->shown = 1;
    const capture::Tiles tiles = g.grab();
    ASSERT_GT(tiles.size(), 1u);
    Drawn drawn;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const auto& [t, data] = tiles[i];
        EXPECT_LE(capture::packet(t, data).size(), limit) << "tile " << i;
        EXPECT_FALSE(t.clear);
        EXPECT_EQ(t.last, i + 1 == tiles.size());
        drawn.draw(t, data);
    }
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const bool inside = x >= box.x0 && x < box.x1 && y >= box.y0 && y < box.y1;
            ASSERT_EQ(drawn.times[std::size_t(y) * W + x], inside ? 1 : 0) << x << "," << y;
        }
}

// A limit below what the smallest piece needs cannot be met: the pixels are counted as left
// out, and halving stops instead of going on for ever.
TEST(FitPieces, WhatCannotFitEvenWhenSmallestIsLeftOutAndCounted) {
    const Frame screen = testing_support::text_screen(200, 100, 3);
    std::vector<capture::Piece> out;
    EXPECT_EQ(
        capture::fit_pieces(screen.view(), Rect{10, 20, 50, 40}, protocol::FMT_JPEG, 62, 100, out),
        40 * 20);
    EXPECT_TRUE(out.empty());
}

struct GridCase {
    const char* name;
    Rect area;
    std::int64_t estimate;
    std::int64_t budget;
    bool aligned; // the area is large enough for every inner edge to sit on the block grid
};

class SplitGrid : public testing::TestWithParam<GridCase> {};

TEST_P(SplitGrid, CellsCoverTheAreaOnceAndAverageTwoThirdsOfTheBudget) {
    const GridCase& c = GetParam();
    const std::vector<Rect> cells = capture::split_grid(c.area, c.estimate, c.budget);
    const std::int64_t area = std::int64_t(c.area.width()) * c.area.height();
    const std::int64_t wanted = (3 * c.estimate + 2 * c.budget - 1) / (2 * c.budget);
    EXPECT_GE(std::int64_t(cells.size()), std::min(wanted, area));
    std::vector<int> times(std::size_t(area), 0);
    for (const Rect& r : cells) {
        ASSERT_GT(r.width(), 0);
        ASSERT_GT(r.height(), 0);
        for (int y = r.y0; y < r.y1; ++y)
            for (int x = r.x0; x < r.x1; ++x) {
                ASSERT_TRUE(x >= c.area.x0 && x < c.area.x1 && y >= c.area.y0 && y < c.area.y1);
                ++times[std::size_t(y - c.area.y0) * c.area.width() + (x - c.area.x0)];
            }
        if (c.aligned) {
            for (int edge : {r.x0, r.x1})
                EXPECT_TRUE(edge == c.area.x0 || edge == c.area.x1 || edge % 16 == 0) << edge;
            for (int edge : {r.y0, r.y1})
                EXPECT_TRUE(edge == c.area.y0 || edge == c.area.y1 || edge % 16 == 0) << edge;
        }
    }
    EXPECT_TRUE(std::all_of(times.begin(), times.end(), [](int n) { return n == 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitGrid,
    testing::Values(GridCase{"browser_1080p", {0, 0, 1920, 1080}, 377509, BROWSER - 22, true},
                    GridCase{"default_fast_preset", {0, 0, 1267, 712}, 200000, 65514, true},
                    GridCase{"more_cells_than_pixels", {5, 7, 42, 30}, 1'000'000, 10, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
