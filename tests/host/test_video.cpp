// The video stream's pieces on their own: when a monitor switches between tiles and video (on
// the changed boxes of recorded screens), how the rate follows a link's capacity, and the H.264
// round trip through the encoder and decoder.

#include "video/h264.h"
#include "video/rate.h"
#include "video/switch_rule.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

using video::Send;

constexpr double PERIOD_MS = 1000.0 / 15;
constexpr int W = 1920;
constexpr int H = 1080;

// One grab of a recorded sequence: the share of the frame in its changed box, or absent when
// nothing changed (the loop then only passes).
using Grabs = std::vector<std::optional<double>>;

// The changed boxes of a recorded 1920×1080 sequence, one grab a line ("x0 y0 x1 y1", "-" for
// none), as `vurn-bench-pipeline --frames DIR --boxes` prints them.
Grabs recorded(const char* name) {
    QFile file(QStringLiteral(VURN_TEST_DATA "/%1.boxes").arg(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(std::string("no fixture ") + name);
    Grabs out;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> f = line.trimmed().split(' ');
        if (f.size() == 4)
            out.push_back(double(f[2].toInt() - f[0].toInt()) * (f[3].toInt() - f[1].toInt()) /
                          (double(W) * H));
        else if (line.trimmed() == "-")
            out.push_back(std::nullopt);
    }
    return out;
}

Grabs repeat(std::optional<double> share, int n) {
    return Grabs(static_cast<std::size_t>(n), share);
}

Grabs operator+(Grabs a, const Grabs& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What each grab sent and what the passes did, at the loop's pace: one pass a period, with a
// grab when the sequence has a change then. `every` > 1 spaces the grabs that many periods apart.
struct Outcome {
    std::vector<Send> grabs;
    int settled = 0;
    int first_key = -1; // index of the grab that started the video
    bool video_at_end = false;
};

Outcome play(const Grabs& grabs, int every = 1, int still_after = 12) {
    video::SwitchRule rule;
    Outcome out;
    double t = 0;
    const auto pass = [&] {
        if (rule.pass(t) == Send::Settled)
            ++out.settled;
    };
    for (std::size_t i = 0; i < grabs.size(); ++i) {
        for (int k = 1; k < every; ++k) {
            t += PERIOD_MS;
            pass();
        }
        t += PERIOD_MS;
        if (grabs[i]) {
            const Send s = rule.grab(*grabs[i], t, PERIOD_MS);
            if (s == Send::Key && out.first_key < 0)
                out.first_key = static_cast<int>(out.grabs.size());
            out.grabs.push_back(s);
        }
        pass();
    }
    out.video_at_end = rule.video();
    for (int i = 0; i < still_after; ++i) {
        t += PERIOD_MS;
        pass();
    }
    return out;
}

int count(const std::vector<Send>& v, Send s) {
    return static_cast<int>(std::count(v.begin(), v.end(), s));
}

struct SwitchCase {
    const char* name;
    Grabs grabs;
    int every;
    int first_key; // -1: never video
    int videos;    // grabs on the stream after the key frame
    int settled;
};

class Switch : public testing::TestWithParam<SwitchCase> {};

TEST_P(Switch, FollowsTheRule) {
    const SwitchCase& c = GetParam();
    const Outcome o = play(c.grabs, c.every);
    EXPECT_EQ(o.first_key, c.first_key);
    EXPECT_EQ(o.settled, c.settled);
    EXPECT_EQ(count(o.grabs, Send::Key), c.first_key < 0 ? 0 : 1);
    EXPECT_EQ(count(o.grabs, Send::Video), c.videos);
    // Before the key frame only tiles; the video grabs follow it without a tile between.
    for (int i = 0; i < (c.first_key < 0 ? static_cast<int>(o.grabs.size()) : c.first_key); ++i)
        EXPECT_EQ(o.grabs[i], Send::Tiles) << i;
    for (int i = c.first_key + 1; c.first_key >= 0 && i <= c.first_key + c.videos; ++i)
        EXPECT_EQ(o.grabs[i], Send::Video) << i;
}

const Grabs kBlink = repeat(0.0004, 1) + repeat(std::nullopt, 7); // a cursor every 8 periods

INSTANTIATE_TEST_SUITE_P(
    Sequences, Switch,
    testing::Values(
        // Nothing changes: nothing is grabbed, nothing switches.
        SwitchCase{"still", repeat(std::nullopt, 40), 1, -1, 0, 0},
        // Typed text: small boxes, tiles throughout.
        SwitchCase{"typing", recorded("typing"), 1, -1, 0, 0},
        // A scroll changes a large area on every grab: video from the third, and one settled
        // picture once it stops.
        SwitchCase{"scroll", recorded("scroll"), 1, 2, 36, 1},
        // A small window (340×320) dragged across the screen: its tiles are cheap, no video.
        SwitchCase{"small window move", recorded("move"), 1, -1, 0, 0},
        // A large window dragged: its old and new place cover a third of the screen.
        SwitchCase{"large window move", repeat(0.33, 20), 1, 2, 17, 1},
        // The same scroll, one step every three periods: not in a row, never video.
        SwitchCase{"slow scroll", recorded("scroll"), 3, -1, 0, 0},
        // Two large changes, a small one, two large: the row starts over.
        SwitchCase{"interrupted", repeat(0.9, 2) + repeat(0.01, 1) + repeat(0.9, 2), 1, -1, 0, 0},
        // A scroll, then a blinking cursor: a blink within the settle time stays on the stream,
        // and it still settles once no large change came for that long; later blinks are tiles.
        SwitchCase{"settle under a blinking cursor",
                   repeat(0.8, 10) + kBlink + kBlink + kBlink + kBlink, 1, 2, 8, 1}),
    [](const testing::TestParamInfo<SwitchCase>& i) {
        std::string n = i.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

// After it settled, large changes again start a new stream with a key frame of its own.
TEST(SwitchRule, ASecondScrollStartsAgainWithAKeyFrame) {
    const Grabs scroll = recorded("scroll");
    const Outcome o = play(scroll + repeat(std::nullopt, 10) + scroll);
    EXPECT_EQ(count(o.grabs, Send::Key), 2);
    EXPECT_EQ(o.settled, 2);
}

// A link of a fixed capacity behind a queue, fed what the rate control asks for: pictures of
// bitrate / fps bytes, or never smaller than `floor_bytes` (an encoder at its coarsest). The
// figures are those of the last third of the run, once the start is behind.
struct LinkRun {
    double bitrate = 0;  // mean target
    double fps = 0;      // mean frame rate
    double queue_ms = 0; // the longest wait in the queue, in time of the link
};

LinkRun feed(double capacity_bps, double seconds, double floor_bytes = 0) {
    video::RateControl rate(15);
    double queue = 0; // bytes
    double t = 0;
    double next = 0;
    LinkRun out;
    int samples = 0;
    while (t < seconds * 1000) {
        queue = std::max(0.0, queue - capacity_bps / 8 * (next - t) / 1000);
        t = next;
        const double bytes = std::max(floor_bytes, rate.bitrate() / 8.0 / rate.fps());
        rate.sent(t, static_cast<std::int64_t>(bytes), static_cast<std::int64_t>(queue));
        queue += bytes;
        next = t + 1000.0 / rate.fps();
        if (t > seconds * 1000 * 2 / 3) {
            out.bitrate += rate.bitrate();
            out.fps += rate.fps();
            out.queue_ms = std::max(out.queue_ms, queue * 8 * 1000 / capacity_bps);
            ++samples;
        }
    }
    out.bitrate /= samples;
    out.fps /= samples;
    return out;
}

struct RateCase {
    const char* name;
    double capacity;
    double floor_bytes;
    double min_bitrate, max_bitrate;
    double min_fps, max_fps;
};

class Rate : public testing::TestWithParam<RateCase> {};

TEST_P(Rate, SettlesToTheLink) {
    const RateCase& c = GetParam();
    const LinkRun r = feed(c.capacity, 45, c.floor_bytes);
    EXPECT_GE(r.bitrate, c.min_bitrate);
    EXPECT_LE(r.bitrate, c.max_bitrate);
    EXPECT_GE(r.fps, c.min_fps);
    EXPECT_LE(r.fps, c.max_fps);
    EXPECT_LT(r.queue_ms, 400) << "the queue drains";
}

INSTANTIATE_TEST_SUITE_P(
    Links, Rate,
    testing::Values(
        // A home uplink: the target goes under it, the frame rate stays whole.
        RateCase{"ten_megabit", 10e6, 0, 7e6, 10e6, 15, 15},
        RateCase{"three_megabit", 3e6, 0, 2e6, 3e6, 15, 15},
        // A fast link: the target climbs to the ceiling.
        RateCase{"fast", 200e6, 0, video::RATE_CEILING, video::RATE_CEILING, 15, 15},
        // Below the floor the frame rate gives way, each picture keeping the floor's share.
        RateCase{"too_slow", 0.4e6, 0, 0.2e6, 0.45e6, video::FPS_FLOOR, 12},
        // An encoder that cannot go under 60 kB a picture on a 5 Mbit/s link: fewer pictures
        // (about the 10.4 a second the link carries).
        RateCase{"coarsest_quality", 5e6, 60000, video::RATE_FLOOR, 5e6, video::FPS_FLOOR, 13}),
    [](const testing::TestParamInfo<RateCase>& i) { return std::string(i.param.name); });

// A link that falls from 10 to 3 Mbit/s under a running stream and comes back: the frame rate
// stays whole while the target follows the link down, and within a few seconds up again.
TEST(RateControl, FollowsALinkThatDropsAndComesBack) {
    video::RateControl rate(15);
    double queue = 0, t = 0;
    const auto play = [&](double capacity_bps, double seconds) {
        struct {
            double min_fps = 99, bitrate = 0, longest_queue_ms = 0;
        } out;
        const double end = t + seconds * 1000;
        while (t < end) {
            const double bytes = rate.bitrate() / 8.0 / rate.fps();
            rate.sent(t, static_cast<std::int64_t>(bytes), static_cast<std::int64_t>(queue));
            queue += bytes;
            const double next = t + 1000.0 / rate.fps();
            queue = std::max(0.0, queue - capacity_bps / 8 * (next - t) / 1000);
            t = next;
            out.min_fps = std::min(out.min_fps, rate.fps());
            out.bitrate = rate.bitrate();
            out.longest_queue_ms = std::max(out.longest_queue_ms, queue * 8000 / capacity_bps);
        }
        return out;
    };
    play(10e6, 10);
    const auto drop = play(3e6, 3);
    EXPECT_EQ(drop.min_fps, 15) << "quality gives way, not the frame rate";
    const auto low = play(3e6, 3);
    EXPECT_EQ(low.min_fps, 15);
    EXPECT_LE(low.bitrate, 3e6);
    EXPECT_GE(low.bitrate, 1.5e6);
    EXPECT_LT(low.longest_queue_ms, 400) << "the queue from the faster link drained";
    const auto back = play(10e6, 3);
    EXPECT_EQ(back.min_fps, 15);
    EXPECT_GE(back.bitrate, 6e6) << "the faster link is found again";
}

// Grey "text" on white with coloured blocks: 32-bit pixels, blue, green, red, ignored.
std::vector<std::uint8_t> page(int w, int h, int shift) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4, 255);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            const int row = (y + shift) % 24;
            const bool ink = row > 6 && row < 18 && ((x / 3) * 7 + (y + shift) / 24) % 5 < 2;
            const std::uint8_t v = ink ? 40 : 250;
            p[0] = p[1] = p[2] = v;
            if (x < w / 6) {
                p[0] = static_cast<std::uint8_t>((y + shift) % 256);
                p[1] = 120;
                p[2] = 200;
            }
            p[3] = 0;
        }
    return px;
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3)
            continue;
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    const double mse = sum / (a.size() / 4 * 3);
    return mse <= 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A scroll through the encoder and decoder: the first picture is a key frame, every picture
// decodes to its size, and the pictures stay close to the source.
TEST(H264, RoundTripOfAScroll) {
    constexpr int w = 320, h = 240;
    video::EncoderSettings s;
    s.width = w;
    s.height = h;
    s.bitrate = 2'000'000;
    video::H264Encoder encoder(s);
    video::H264Decoder decoder;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
    for (int i = 0; i < 10; ++i) {
        const std::vector<std::uint8_t> src = page(w, h, i * 6);
        const QByteArray data = encoder.encode(src.data(), w * 4, false);
        ASSERT_FALSE(data.isEmpty()) << i;
        EXPECT_EQ(video::is_key_frame(data), i == 0) << i;
        EXPECT_EQ(encoder.last_was_key(), i == 0) << i;
        const auto size = decoder.decode(data);
        ASSERT_TRUE(size) << i;
        EXPECT_EQ(size->width, w);
        EXPECT_EQ(size->height, h);
        decoder.copy(out.data(), w * 4);
        EXPECT_GT(psnr(src, out), 30.0) << i;
    }
    // Asked for, a key frame comes in the middle of the stream.
    const std::vector<std::uint8_t> src = page(w, h, 99);
    EXPECT_TRUE(video::is_key_frame(encoder.encode(src.data(), w * 4, true)));
}

// A decoder that joins a stream after its key frame shows nothing until the next one.
TEST(H264, DecoderWaitsForAKeyFrame) {
    constexpr int w = 160, h = 96;
    video::EncoderSettings s;
    s.width = w;
    s.height = h;
    video::H264Encoder encoder(s);
    std::vector<QByteArray> stream;
    for (int i = 0; i < 4; ++i) {
        const std::vector<std::uint8_t> src = page(w, h, i * 4);
        stream.push_back(encoder.encode(src.data(), w * 4, i == 3));
    }
    video::H264Decoder late;
    EXPECT_FALSE(late.decode(stream[1]));
    EXPECT_FALSE(late.decode(stream[2]));
    EXPECT_TRUE(late.decode(stream[3]));
    // Forgetting the stream needs a key frame again.
    late.reset();
    const std::vector<std::uint8_t> src = page(w, h, 50);
    EXPECT_FALSE(late.decode(encoder.encode(src.data(), w * 4, false)));
}

// Any size goes: an odd side is coded one pixel larger, and the cropped copy is the source's
// size, close to it, and writes nothing beyond it.
struct SizeCase {
    const char* name;
    int width, height;
};

class Sizes : public testing::TestWithParam<SizeCase> {};

TEST_P(Sizes, DecodeToTheSourceSize) {
    const SizeCase& c = GetParam();
    video::EncoderSettings s;
    s.width = c.width;
    s.height = c.height;
    s.bitrate = 2'000'000;
    video::H264Encoder encoder(s);
    video::H264Decoder decoder;
    // One guard pixel right of each row and one guard row below: they must stay untouched.
    const int stride = (c.width + 1) * 4;
    for (int i = 0; i < 4; ++i) {
        const std::vector<std::uint8_t> src = page(c.width, c.height, i * 6);
        const auto size = decoder.decode(encoder.encode(src.data(), c.width * 4, false));
        ASSERT_TRUE(size) << i;
        EXPECT_EQ(size->width, c.width + c.width % 2);
        EXPECT_EQ(size->height, c.height + c.height % 2);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(stride) * (c.height + 1), 0x5a);
        decoder.copy(out.data(), stride, c.width, c.height);
        std::vector<std::uint8_t> cropped;
        for (int y = 0; y < c.height; ++y) {
            const std::uint8_t* row = &out[static_cast<std::size_t>(y) * stride];
            cropped.insert(cropped.end(), row, row + c.width * 4);
            for (int b = 0; b < 4; ++b)
                ASSERT_EQ(row[c.width * 4 + b], 0x5a) << "right of row " << y;
        }
        for (int x = 0; x < stride; ++x)
            ASSERT_EQ(out[static_cast<std::size_t>(stride) * c.height + x], 0x5a) << "below";
        EXPECT_GT(psnr(src, cropped), 30.0) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    H264, Sizes,
    testing::Values(SizeCase{"even", 320, 240}, SizeCase{"odd_width", 321, 240},
                    SizeCase{"odd_height", 320, 241}, SizeCase{"both_odd", 127, 71}),
    [](const testing::TestParamInfo<SizeCase>& i) { return std::string(i.param.name); });

} // namespace
