// Comparison, tiling, scaling and encoding of frames in memory.

#include "host/frame_util.h"

#include "link/protocol.h"

#include <QImage>

#include <gtest/gtest.h>

#include <functional>

using capture::Rect;
using testing_support::Frame;

namespace {

struct DiffCase {
    const char* name;
    std::function<void(Frame&)> change; // applied to the second frame
    // Absent when no visible pixel differs.
    std::optional<Rect> box;
};

class DiffBox : public testing::TestWithParam<DiffCase> {};

// 37×23: neither side a multiple of the 16-pixel block, so the tail loops are covered too.
TEST_P(DiffBox, IsTightAroundChangedColour) {
    // Both frames start equal, so the case's change is the only difference between them.
    const Frame a(37, 23, 0x336699);
    Frame b = a;
    GetParam().change(b);
    const auto box = capture::diff_box(a.view(), b.view(), Rect{0, 0, 37, 23});
    EXPECT_EQ(box, GetParam().box);
}

// Boxes are half open: the pixel at (36, 22) gives {36, 22, 37, 23}. The fourth byte of a pixel
// carries no colour, so a change there alone gives no box.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiffBox,
    testing::Values(
        DiffCase{"no_change", [](Frame&) {}, std::nullopt},
        DiffCase{"fourth_byte_only", [](Frame& f) { f.fill(0, 0, 37, 23, 0xFF336699); },
                 std::nullopt},
        DiffCase{"stride_padding_only",
                 [](Frame& f) {
                     // A row has 37 × 4 = 148 bytes of pixels; offset 151 lies behind them, in the
                     // padding up to the stride, and must not count as a change.
                     for (int y = 0; y < f.height; ++y)
                         f.bytes[std::size_t(y) * f.stride + 37 * 4 + 3] ^= 0xFF;
                 },
                 std::nullopt},
        DiffCase{"top_left_pixel", [](Frame& f) { f.set(0, 0, 0x336698); }, Rect{0, 0, 1, 1}},
        DiffCase{"top_right_pixel", [](Frame& f) { f.set(36, 0, 0x326699); }, Rect{36, 0, 37, 1}},
        DiffCase{"bottom_left_pixel", [](Frame& f) { f.set(0, 22, 0x346699); }, Rect{0, 22, 1, 23}},
        DiffCase{"bottom_right_pixel", [](Frame& f) { f.set(36, 22, 0x000000); },
                 Rect{36, 22, 37, 23}},
        DiffCase{"pixel_in_block_tail", [](Frame& f) { f.set(33, 11, 0x000001); },
                 Rect{33, 11, 34, 12}},
        DiffCase{"two_far_changes_union",
                 [](Frame& f) {
                     // The first change gives the left and bottom edges, the second the top and
                     // right ones: x from 3 to 30 and y from 2 to 20, so the box ends at 31 and
                     // 21.
                     f.set(3, 20, 0);
                     f.set(30, 2, 0);
                 },
                 Rect{3, 2, 31, 21}},
        DiffCase{"widest_row_not_first",
                 [](Frame& f) {
                     // Row 5 alone would give x from 10 to 11. Row 9 must widen that to 2 and 32,
                     // and row 15, narrower again, may move only the bottom edge.
                     f.set(10, 5, 0);
                     f.fill(2, 9, 30, 1, 0);
                     f.set(12, 15, 0);
                 },
                 Rect{2, 5, 32, 16}},
        DiffCase{"all_changed", [](Frame& f) { f.fill(0, 0, 37, 23, 0x000000); },
                 Rect{0, 0, 37, 23}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiffBox, LooksOnlyInsideTheArea) {
    const Frame a(64, 40);
    Frame b = a;
    b.set(5, 5, 0xFFFFFF);   // outside
    b.set(40, 30, 0xFFFFFF); // inside
    b.set(20, 10, 0xFFFFFF); // inside
    // The pixel at (5, 5) lies left of and above the area and must not stretch the box. The other
    // two span x 20 to 40 and y 10 to 30.
    EXPECT_EQ(capture::diff_box(a.view(), b.view(), Rect{16, 8, 48, 36}), (Rect{20, 10, 41, 31}));
    // The area starts one column right of the change at x = 40, so nothing inside it differs.
    EXPECT_EQ(capture::diff_box(a.view(), b.view(), Rect{41, 0, 64, 40}), std::nullopt);
}

struct TileCase {
    const char* name;
    int width;
    int height;
    std::vector<Rect> changes; // filled with another colour
    // Compared as a list, so the order of the tiles counts as well: rows from the top, each from
    // left to right.
    std::vector<Rect> tiles;
};

class ChangedTiles : public testing::TestWithParam<TileCase> {};

TEST_P(ChangedTiles, CutsTheBoxIntoShrunkCells) {
    const TileCase& c = GetParam();
    const Frame a(c.width, c.height);
    Frame b = a;
    for (const Rect& r : c.changes)
        b.fill(r.x0, r.y0, r.width(), r.height(), 0xE0E0E0);
    const auto box = capture::diff_box(a.view(), b.view(), Rect{0, 0, c.width, c.height});
    // Must stop the test here, as the box is dereferenced on the next line.
    ASSERT_TRUE(box);
    EXPECT_EQ(capture::changed_tiles(a.view(), b.view(), *box), c.tiles);
}

// The share is that of the box around all changes, not of the changed pixels: two single pixels at
// far corners span the whole frame and merge. A box of 599×500 = 299,500 stays below 300,000 and
// is cut into cells of 320, each shrunk to its own change. In the anchored case the box is 325 −
// 13 = 312 wide, so one cell holds it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedTiles,
    testing::Values(
        // 1000×500 = 500000; 60 % = 300000 = 600×500.
        TileCase{"exactly_sixty_percent_merges",
                 1000,
                 500,
                 {{0, 0, 1, 1}, {599, 499, 600, 500}},
                 {{0, 0, 1000, 500}}},
        TileCase{"just_under_sixty_percent_is_cut",
                 1000,
                 500,
                 {{0, 0, 1, 1}, {598, 499, 599, 500}},
                 {{0, 0, 1, 1}, {598, 499, 599, 500}}},
        TileCase{"far_corners_merge",
                 1000,
                 500,
                 {{0, 0, 1, 1}, {999, 499, 1000, 500}},
                 {{0, 0, 1000, 500}}},
        // Cells at 100, 420 and 740: the middle one has no change and is left out.
        TileCase{"middle_cell_of_700x300_skipped",
                 1000,
                 500,
                 {{100, 100, 110, 400}, {790, 100, 800, 400}},
                 {{100, 100, 110, 400}, {790, 100, 800, 400}}},
        // Anchored at the box corner (13, 7): the change across x = 320 stays in one cell.
        TileCase{"cells_anchored_at_box_corner",
                 1000,
                 500,
                 {{13, 7, 14, 8}, {315, 100, 325, 110}},
                 {{13, 7, 325, 110}}},
        TileCase{"rows_top_to_bottom_left_to_right",
                 1000,
                 500,
                 {{0, 400, 1, 401}, {400, 5, 401, 6}, {0, 0, 1, 1}},
                 {{0, 0, 1, 1}, {400, 5, 401, 6}, {0, 400, 1, 401}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Scale, SolidStaysSolidAndCheckerboardTurnsGrey) {
    const int w = 198, h = 132; // 66 % of 300×200
    // Four bytes a pixel without row padding; the second scaling overwrites the first.
    std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
    // Channel 0 is the lowest byte of the colour value, so 0x4080C0 reads as 0xC0, 0x80, 0x40 for
    // channels 0, 1 and 2.
    const auto channel = [&](int x, int y, int c) {
        return int(out[(std::size_t(y) * w + x) * 4 + c]);
    };

    const Frame solid(300, 200, 0x4080C0);
    capture::scale_bilinear(solid.view(), out.data(), w, h);
    // The largest deviation is gathered over the whole picture and checked once, instead of one
    // check for each of the 78,408 values.
    int worst = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                worst =
                    std::max(worst, std::abs(channel(x, y, c) - int((0x4080C0 >> (8 * c)) & 0xff)));
    EXPECT_LE(worst, 2) << "libyuv's filter rounds by a unit or two, never more";

    // Neighbours alternate between black and white, so a filter that mixes them gives greys.
    Frame checker(300, 200);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 300; ++x)
            checker.set(x, y, (x + y) % 2 ? 0xFFFFFF : 0x000000);
    capture::scale_bilinear(checker.view(), out.data(), w, h);
    long sum = 0;
    int extreme = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // One channel is enough, since black, white and their mixtures have equal channels.
            const int v = channel(x, y, 1);
            sum += v;
            // Counts values that are still nearly black or white; fewer than 2613 of the 26,136
            // pixels may be.
            extreme += v < 16 || v > 239;
        }
    // Nearest-neighbour sampling would keep every pixel pure black or white.
    EXPECT_LT(extreme, w * h / 10);
    // Half the source is 0 and half 255, so mixing must keep the mean near 127.5. This catches a
    // filter that gives greys but shifts the brightness.
    EXPECT_NEAR(double(sum) / (w * h), 127.5, 8.0);
}

struct EncodeCase {
    const char* name;
    int fmt;
    int quality;
    // Names the decoder to use, so data in another format fails to load.
    const char* image_format;
};

class Encode : public testing::TestWithParam<EncodeCase> {};

// Four tiles of their own colours; the encoded one sits at an offset inside the frame, so a pitch
// or offset mistake shows as a wrong size or a mixed colour.
TEST_P(Encode, SubRectangleDecodesToItsOwnColour) {
    Frame f(200, 120);
    const std::uint32_t colours[] = {0xD02020, 0x20D020, 0x2020D0, 0xD0D020};
    for (int i = 0; i < 4; ++i)
        f.fill((i % 2) * 100, (i / 2) * 60, 100, 60, colours[i]);
    // A view into the frame, not a copy: it points at the fourth tile and keeps the whole frame's
    // stride. Rows stepped by the tile's own width would run into the other colours.
    const capture::FrameView part{f.view().pixel(100, 60), 100, 60, f.stride};
    const QByteArray data = capture::encode_image(part, GetParam().fmt, GetParam().quality);
    QImage image;
    ASSERT_TRUE(image.loadFromData(data, GetParam().image_format));
    EXPECT_EQ(image.size(), QSize(100, 60));
    // Both encodings lose some detail, so the mean colour is allowed a small difference.
    EXPECT_TRUE(testing_support::near_rgb(testing_support::mean_rgb(image), colours[3], 6))
        << std::hex << testing_support::mean_rgb(image);
    EXPECT_EQ(qAlpha(image.pixel(50, 30)), 255) << "the fourth byte is no alpha";
}

INSTANTIATE_TEST_SUITE_P(Cases, Encode,
                         testing::Values(EncodeCase{"jpeg", protocol::FMT_JPEG, 62, "JPEG"},
                                         EncodeCase{"webp", protocol::FMT_WEBP, 82, "WEBP"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Encode, JpegIsSubsampledAndWebpUsesLossyFastestMethod) {
    Frame f(64, 64, 0x808080);
    const QByteArray jpeg = capture::encode_image(f.view(), protocol::FMT_JPEG, 62);
    // SOF0 (baseline, no progressive/optimised variant): components 1 at 2×2, 2 and 3 at 1×1.
    const int sof = jpeg.indexOf(QByteArray("\xFF\xC0", 2));
    // A missing marker gives −1, and the offsets below would then read the wrong bytes.
    ASSERT_GE(sof, 0);
    // The marker, length, precision, height, width and component count take 2 + 2 + 1 + 2 + 2 + 1
    // = 10 bytes. Each component then has three: its number, its sampling and its table. The
    // sampling of the first is therefore at 11 and of the second at 14.
    EXPECT_EQ(static_cast<std::uint8_t>(jpeg.at(sof + 11)), 0x22) << "4:2:0";
    EXPECT_EQ(static_cast<std::uint8_t>(jpeg.at(sof + 14)), 0x11);
    const QByteArray webp = capture::encode_image(f.view(), protocol::FMT_WEBP, 82);
    EXPECT_EQ(webp.left(4), QByteArray("RIFF"));
    // "RIFF", the size and "WEBP" take 12 bytes, so the first chunk's name starts there. The space
    // at its end is part of the name.
    EXPECT_EQ(webp.mid(12, 4), QByteArray("VP8 ")) << "lossy, not VP8L";
}

TEST(Packet, CarriesTheTileAndItsFlags) {
    const QByteArray data("\xff\xd8", 2);
    // The last tile of a frame adds 1 and clearing adds 2; the four rows cover all combinations.
    for (const auto& [last, clear, flags] :
         {std::tuple{false, false, 0}, std::tuple{true, false, 1}, std::tuple{true, true, 3},
          std::tuple{false, true, 2}}) {
        // The frame counter has 64 bits but the header keeps the low 32, so 2^32 + 9 must arrive
        // as 9.
        const capture::TileInfo t{(std::uint64_t{1} << 32) + 9, 1267, 712,  5, 6, 7, 8,
                                  protocol::FMT_JPEG,           last, clear};
        // Packed and unpacked again, so the sender's layout is checked against the protocol's own
        // reader.
        const auto unpacked = protocol::unpack_tile(capture::packet(t, data));
        ASSERT_TRUE(unpacked);
        EXPECT_EQ(unpacked->first,
                  (protocol::TileHeader{9, 1267, 712, 5, 6, 7, 8, protocol::FMT_JPEG, flags}));
        EXPECT_EQ(unpacked->second, data);
    }
}

// Falling back means that a name from a newer or mistaken setting, or an empty one, still gives a
// usable preset. The names are C strings, hence the comparison by content.
TEST(Presets, UnknownNameIsBalanced) {
    EXPECT_STREQ(capture::preset(QStringLiteral("ultra")).name, "balanced");
    EXPECT_STREQ(capture::preset(QString()).name, "balanced");
    EXPECT_EQ(capture::preset(QStringLiteral("fast")).scale, 0.66);
    EXPECT_EQ(capture::preset(QStringLiteral("sharp")).fmt, protocol::FMT_WEBP);
}

} // namespace
