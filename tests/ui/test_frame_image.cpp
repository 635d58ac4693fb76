// The viewer's frame image against crafted tiles: the canvas paints it and the end-to-end picture
// checks read it, so a fault here shows on screen and hides in the tests.

#include "ui/viewer/frame_image.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

using viewer::FrameImage;

namespace {

QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, format == QByteArrayLiteral("png") ? -1 : 95);
    return bytes;
}

QImage solid(int w, int h, QRgb colour) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

protocol::TileHeader header(int mon_w, int mon_h, int x, int y, int w, int h, int fmt, int flags,
                            std::uint32_t frame = 1) {
    return protocol::TileHeader{frame, mon_w, mon_h, x, y, w, h, fmt, flags};
}

constexpr int LAST = protocol::FLAG_LAST;
constexpr int CLEAR = protocol::FLAG_CLEAR;
constexpr int PNG = protocol::FMT_PNG;

bool near(QRgb a, QRgb b, int tolerance = 6) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance &&
           std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// A fresh picture of two tiles: drawn at their places over #111, complete only on the last.
TEST(FrameImage, TilesLandAtTheirPlacesAndThePictureCompletesOnTheLast) {
    FrameImage f;
    ASSERT_TRUE(f.apply(header(100, 50, 10, 5, 20, 10, PNG, CLEAR),
                        encoded(solid(20, 10, 0xffff0000), "png")));
    EXPECT_FALSE(f.complete());
    EXPECT_FALSE(f.take_frame().has_value());
    ASSERT_TRUE(f.apply(header(100, 50, 60, 30, 40, 20, protocol::FMT_JPEG, LAST),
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
    testing::Values(
        Refused{"frame_too_wide", header(8193, 50, 0, 0, 10, 10, PNG, CLEAR | LAST)},
        Refused{"frame_too_high", header(100, 8193, 0, 0, 10, 10, PNG, CLEAR | LAST)},
        Refused{"zero_width", header(0, 50, 0, 0, 10, 10, PNG, CLEAR | LAST)},
        Refused{"right_edge_outside", header(100, 50, 91, 0, 10, 10, PNG, LAST)},
        Refused{"bottom_edge_outside", header(100, 50, 0, 41, 10, 10, PNG, LAST)},
        Refused{"unknown_format", header(100, 50, 0, 0, 10, 10, 4, CLEAR | LAST)},
        Refused{"png_announced_as_jpeg", header(100, 50, 0, 0, 10, 10, protocol::FMT_JPEG, LAST)},
        Refused{"png_announced_as_webp", header(100, 50, 0, 0, 10, 10, protocol::FMT_WEBP, LAST)}),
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
    ASSERT_TRUE(f.apply(header(64, 32, 4, 4, 8, 8, protocol::FMT_WEBP, LAST),
                        encoded(solid(8, 8, 0xff00ff00), "webp")));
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

} // namespace
