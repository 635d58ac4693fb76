// The viewer's frame image against crafted tiles: the canvas paints it and the end-to-end picture
// checks read it, so a fault here shows on screen and hides in the tests.

#include "ui/viewer/frame_image.h"

#include "tiles.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

using viewer::FrameImage;

namespace {

using namespace tiles_testing;

// A fresh picture of two tiles: drawn at their places over #111, complete only on the last.
TEST(FrameImage, TilesLandAtTheirPlacesAndThePictureCompletesOnTheLast) {
    FrameImage f;
    ASSERT_TRUE(f.apply(header(100, 50, 10, 5, 20, 10, PNG, CLEAR),
                        encoded(solid(20, 10, 0xffff0000), "png")));
    EXPECT_FALSE(f.complete());
    EXPECT_FALSE(f.take_frame().has_value());
    ASSERT_TRUE(f.apply(header(100, 50, 60, 30, 40, 20, JPEG, LAST),
                        encoded(solid(40, 20, 0xff00ff00), "jpeg")));
    EXPECT_TRUE(f.complete());
    ASSERT_EQ(f.image().size(), QSize(100, 50));
    EXPECT_EQ(f.image().pixel(10, 5), 0xffff0000u);
    EXPECT_EQ(f.image().pixel(29, 14), 0xffff0000u);
    EXPECT_EQ(f.image().pixel(30, 14), viewer::BLANK);
    EXPECT_EQ(f.image().pixel(9, 5), viewer::BLANK);
    EXPECT_TRUE(near(f.image().pixel(99, 49), 0xff00ff00));
    EXPECT_EQ(f.image().pixel(59, 30), viewer::BLANK);

    const std::optional<viewer::FrameStats> stats = f.take_frame();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->tiles, 2);
    EXPECT_TRUE(stats->clear);
    EXPECT_EQ(stats->bounds, QRect(10, 5, 90, 45));
    EXPECT_EQ(stats->area, 20 * 10 + 40 * 20);
    EXPECT_FALSE(f.take_frame().has_value()) << "reported once";

    // A later frame without the clear flag draws over what is there.
    ASSERT_TRUE(f.apply(header(100, 50, 0, 0, 10, 10, PNG, LAST, 2),
                        encoded(solid(10, 10, 0xff0000ff), "png")));
    EXPECT_EQ(f.image().pixel(0, 0), 0xff0000ffu);
    EXPECT_EQ(f.image().pixel(10, 5), 0xffff0000u) << "the earlier tile stays";
    EXPECT_FALSE(f.take_frame()->clear);
}

struct Refused {
    const char* name;
    protocol::TileHeader header;
};

class Dropped : public testing::TestWithParam<Refused> {};

// Tiles the canvas refuses leave the picture exactly as it was.
TEST_P(Dropped, LeavesThePictureUnchanged) {
    FrameImage f;
    ASSERT_TRUE(f.apply(header(100, 50, 0, 0, 100, 50, PNG, CLEAR | LAST),
                        encoded(solid(100, 50, 0xff123456), "png")));
    const QImage before = f.image().copy();
    const QByteArray data = encoded(solid(10, 10, 0xffffffff), "png");
    EXPECT_FALSE(f.apply(GetParam().header, data));
    EXPECT_EQ(f.image(), before);
    EXPECT_FALSE(f.complete());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Dropped,
    testing::Values(Refused{"frame_too_wide", header(8193, 50, 0, 0, 10, 10, PNG, CLEAR | LAST)},
                    Refused{"frame_too_high", header(100, 8193, 0, 0, 10, 10, PNG, CLEAR | LAST)},
                    Refused{"zero_width", header(0, 50, 0, 0, 10, 10, PNG, CLEAR | LAST)},
                    Refused{"right_edge_outside", header(100, 50, 91, 0, 10, 10, PNG, LAST)},
                    Refused{"bottom_edge_outside", header(100, 50, 0, 41, 10, 10, PNG, LAST)},
                    Refused{"unknown_format", header(100, 50, 0, 0, 10, 10, 9, CLEAR | LAST)},
                    // Video pictures cover the whole frame, and only decodable ones are drawn.
                    Refused{"video_not_whole_frame",
                            header(100, 50, 0, 0, 10, 10, protocol::FMT_H264, LAST)},
                    Refused{"video_that_does_not_decode",
                            header(100, 50, 0, 0, 100, 50, protocol::FMT_H264, LAST)},
                    Refused{"png_announced_as_jpeg", header(100, 50, 0, 0, 10, 10, JPEG, LAST)},
                    Refused{"png_announced_as_webp", header(100, 50, 0, 0, 10, 10, WEBP, LAST)}),
    [](const auto& info) { return std::string(info.param.name); });

// A fresh picture starts even when its first tile does not decode; so does a new size.
TEST(FrameImage, ClearOrNewSizeStartsAFreshPictureEvenIfTheTileIsBad) {
    FrameImage f;
    ASSERT_TRUE(f.apply(header(100, 50, 0, 0, 100, 50, PNG, CLEAR | LAST),
                        encoded(solid(100, 50, 0xff123456), "png")));
    EXPECT_FALSE(f.apply(header(100, 50, 0, 0, 10, 10, PNG, CLEAR), QByteArray("not an image")));
    EXPECT_EQ(f.image().size(), QSize(100, 50));
    EXPECT_EQ(f.image().pixel(50, 25), viewer::BLANK);

    EXPECT_FALSE(f.apply(header(64, 32, 0, 0, 10, 10, PNG, 0), QByteArray("not an image")));
    ASSERT_EQ(f.image().size(), QSize(64, 32)) << "a new size replaces the picture";
    EXPECT_EQ(f.image().pixel(0, 0), viewer::BLANK);
    ASSERT_TRUE(
        f.apply(header(64, 32, 4, 4, 8, 8, WEBP, LAST), encoded(solid(8, 8, 0xff00ff00), "webp")));
    EXPECT_TRUE(near(f.image().pixel(8, 8), 0xff00ff00));
    const std::optional<viewer::FrameStats> stats = f.take_frame();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->tiles, 1);
    EXPECT_EQ(stats->dropped, 2);
    EXPECT_TRUE(stats->clear);
}

// A last tile that does not decode does not complete the picture (the canvas would not repaint).
TEST(FrameImage, AnUndecodableLastTileCompletesNothing) {
    FrameImage f;
    ASSERT_TRUE(f.apply(header(100, 50, 0, 0, 50, 50, PNG, CLEAR),
                        encoded(solid(50, 50, 0xff123456), "png")));
    EXPECT_FALSE(f.apply(header(100, 50, 50, 0, 50, 50, PNG, LAST), QByteArray("broken")));
    EXPECT_FALSE(f.complete());
    EXPECT_FALSE(f.take_frame().has_value());
    // A tile whose picture is not the size its header says still draws, and is counted.
    ASSERT_TRUE(f.apply(header(100, 50, 50, 0, 50, 50, PNG, LAST),
                        encoded(solid(20, 20, 0xffabcdef), "png")));
    const std::optional<viewer::FrameStats> stats = f.take_frame();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->odd_sizes, 1);
    EXPECT_EQ(f.image().pixel(60, 10), 0xffabcdefu);
}

// A picture with detail everywhere, so that a pixel landing one place off shows.
QImage gradient(int w, int h, bool translucent) {
    QImage image(w, h, translucent ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgba(x * 6 % 256, y * 9 % 256, 128, translucent ? 128 : 255));
    return image;
}

struct Placed {
    const char* name;
    const char* format;
    int fmt;
    QSize picture;
    QRect said; // the header's rectangle in a 100 × 50 frame
    bool translucent = false;
};

class Decoding : public testing::TestWithParam<Placed> {};

// Decoded straight into the frame's memory or on its own and copied in, a tile lands exactly as
// Qt's own decoder would draw it over #111: every pixel of its rectangle, cut at the frame's
// edge, and not one pixel beside it.
TEST_P(Decoding, DrawsWhatQtWouldDrawAndNothingBeside) {
    const Placed& c = GetParam();
    const QByteArray data = encoded(gradient(c.picture.width(), c.picture.height(), c.translucent),
                                    c.format, c.translucent ? 100 : 95);
    const protocol::TileHeader h = header(100, 50, c.said.x(), c.said.y(), c.said.width(),
                                          c.said.height(), c.fmt, CLEAR | LAST);
    QImage expected(100, 50, QImage::Format_RGB32);
    expected.fill(viewer::BLANK);
    {
        QPainter p(&expected);
        p.drawImage(c.said.topLeft(), QImage::fromData(data, c.format));
    }

    FrameImage direct;
    ASSERT_TRUE(direct.apply(h, data));
    const QImage decoded = viewer::decode_tile(c.fmt, data);
    ASSERT_EQ(decoded.size(), c.picture);
    FrameImage copied;
    ASSERT_TRUE(copied.place(h, decoded, data.size()));
    EXPECT_EQ(direct.image(), copied.image()) << "both ways give the same picture";

    int worst = 0;
    const QRect drawn = QRect(c.said.topLeft(), c.picture) & QRect(0, 0, 100, 50);
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 100; ++x) {
            const QRgb got = direct.image().pixel(x, y);
            if (!drawn.contains(x, y)) {
                ASSERT_EQ(got, viewer::BLANK) << "outside the tile at " << x << "," << y;
                continue;
            }
            const QRgb want = expected.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(got) - qRed(want)),
                              std::abs(qGreen(got) - qGreen(want)),
                              std::abs(qBlue(got) - qBlue(want))});
        }
    EXPECT_LE(worst, 4) << "a decoder's rounding, no more";
    const std::optional<viewer::FrameStats> stats = direct.take_frame();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->bounds, drawn);
    EXPECT_EQ(stats->odd_sizes, c.picture != c.said.size() ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Decoding,
    testing::Values(
        Placed{"jpeg_inside", "jpeg", JPEG, {37, 21}, {13, 7, 37, 21}},
        Placed{"webp_inside", "webp", WEBP, {37, 21}, {13, 7, 37, 21}},
        Placed{"png_inside", "png", PNG, {37, 21}, {13, 7, 37, 21}},
        Placed{"jpeg_whole_frame", "jpeg", JPEG, {100, 50}, {0, 0, 100, 50}},
        Placed{"jpeg_larger_than_said_is_cut", "jpeg", JPEG, {40, 40}, {80, 30, 20, 20}},
        Placed{"webp_larger_than_said_is_cut", "webp", WEBP, {40, 40}, {80, 30, 20, 20}},
        Placed{"webp_translucent_is_blended", "webp", WEBP, {30, 20}, {5, 5, 30, 20}, true},
        Placed{"png_translucent_is_blended", "png", PNG, {30, 20}, {5, 5, 30, 20}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// No picture larger than any frame is decoded at all, whatever its format.
TEST(FrameImage, PicturesLargerThanAnyFrameAreNotDecoded) {
    for (const auto& [format, fmt] : {std::pair{"jpeg", JPEG}, {"webp", WEBP}, {"png", PNG}}) {
        EXPECT_TRUE(viewer::decode_tile(fmt, encoded(solid(8193, 2, 0xff00ff00), format)).isNull())
            << format;
        EXPECT_FALSE(viewer::decode_tile(fmt, encoded(solid(8192, 2, 0xff00ff00), format)).isNull())
            << format;
    }
}

} // namespace
