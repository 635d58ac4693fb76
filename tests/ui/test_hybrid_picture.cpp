// The host's hybrid stream into the viewer's frame image, as the stream loop drives it: a
// page on a screen scrolls, stops and is typed on, with every packet applied to the frame image
// in order. What the viewer holds after the switch back to tiles must be the screen itself.

#include "host/hybrid.h"
#include "link/protocol.h"
#include "ui/viewer/frame_image.h"
#include "ui/viewer/tile_pipeline.h"

#include "support/test_support.h"

#include <QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using clock_type = capture::Hybrid::clock;

// A screen showing a tall page at the scroll offset the test sets, with a caret it can type at.
class PageScreen : public capture::ScreenSource {
public:
    PageScreen(int w, int h) : W(w), H(h), m_page(w, h * 4, QImage::Format_RGB32) {
        for (int y = 0; y < m_page.height(); ++y)
            for (int x = 0; x < W; ++x) {
                const int row = y % 20;
                const bool ink = row > 5 && row < 15 && ((x / 3) * 7 + y / 20) % 5 < 2;
                QRgb c = ink ? qRgb(30, 30, 40) : qRgb(248, 248, 244);
                if (x < 80)
                    c = qRgb(40 + (y / 20) % 200, 110, 190);
                m_page.setPixel(x, y, c);
            }
        m_pixels.resize(static_cast<std::size_t>(W) * H * 4);
    }
    std::vector<capture::Monitor> monitors() override {
        const capture::Monitor m{0, 0, W, H};
        return {m, m};
    }
    capture::FrameView grab(const capture::Monitor&) override {
        for (int y = 0; y < H; ++y)
            std::memcpy(&m_pixels[static_cast<std::size_t>(y) * W * 4],
                        m_page.constScanLine(y + offset), W * 4);
        // The typed characters, on the screen rather than the page.
        for (int i = 0; i < typed; ++i)
            for (int y = 300; y < 312; ++y)
                for (int x = 100 + i * 8; x < 106 + i * 8; ++x)
                    std::memcpy(&m_pixels[(static_cast<std::size_t>(y) * W + x) * 4],
                                "\x10\x60\xc0\x00", 4);
        return {m_pixels.data(), W, H, W * 4};
    }
    std::optional<std::pair<int, int>> pointer() override { return std::nullopt; }

    // The screen as it is now, as an RGB32 image.
    QImage now() {
        const capture::FrameView v = grab({});
        QImage image(W, H, QImage::Format_RGB32);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const std::uint8_t* p = v.pixel(x, y);
                image.setPixel(x, y, qRgb(p[2], p[1], p[0]));
            }
        return image;
    }

    const int W;
    const int H;
    int offset = 0;
    int typed = 0;

private:
    QImage m_page;
    std::vector<std::uint8_t> m_pixels;
};

double psnr(const QImage& a, const QImage& b) {
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            for (const int d : {qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q)})
                sum += double(d) * d;
        }
    const double mse = sum / (3.0 * a.width() * a.height());
    return mse <= 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The host's stream loop over the page screen and a viewer's frame image at the other end.
struct Stream {
    explicit Stream(bool video, viewer::TilePipeline* window = nullptr, int w = 640, int h = 360)
        : pipeline(window), hybrid({[this](const QByteArray& packet) { return receive(packet); },
                                    [] { return std::int64_t{0}; }}) {
        auto source = std::make_unique<PageScreen>(w, h);
        screen = source.get();
        grabber =
            std::make_unique<capture::Grabber>(std::move(source), 1, QStringLiteral("balanced"));
        hybrid.set_enabled(video);
        hybrid.attach(*grabber);
    }

    bool receive(const QByteArray& packet) {
        const auto unpacked = protocol::unpack_tile(packet);
        if (!unpacked)
            return false;
        const protocol::TileHeader& h = unpacked->first;
        if (pipeline)
            pipeline->push(h, unpacked->second);
        // Each picture once, on its last packet.
        if (h.flags & protocol::FLAG_LAST) {
            if (h.fmt == protocol::FMT_H264)
                log += (h.flags & protocol::FLAG_KEY) ? 'K' : 'V';
            else
                log += h.fmt == protocol::FMT_WEBP ? 'S' : 'T';
        }
        EXPECT_TRUE(frame.apply(h, unpacked->second)) << log;
        if (h.fmt == protocol::FMT_H264 && frame.complete())
            video_psnr.push_back(psnr(frame.image(), screen->now()));
        return true;
    }

    // One period of the loop: a grab, its tiles to the viewer, the pass after it.
    void period() {
        now += std::chrono::milliseconds(66);
        hybrid.before_grab(std::chrono::milliseconds(66), now);
        const capture::Tiles tiles = grabber->grab();
        for (const auto& [info, data] : tiles)
            receive(capture::packet(info, data));
        hybrid.after_pass(*grabber, tiles, now);
    }

    viewer::TilePipeline* pipeline; // the viewer window's way, beside the frame image
    PageScreen* screen = nullptr;
    std::unique_ptr<capture::Grabber> grabber;
    capture::Hybrid hybrid;
    viewer::FrameImage frame;
    clock_type::time_point now = clock_type::now();
    std::string log; // per picture: T tiles, K key frame, V video, S settled whole picture
    std::vector<double> video_psnr;
};

// Scrolled on every grab: tiles for two pictures, then a key frame and video; once the page
// stops, one whole lossless picture, after which the viewer's picture is the screen exactly.
TEST(HybridPicture, ScrollGoesAsVideoAndSettlesToTheExactScreen) {
    Stream s(true);
    s.period();
    for (int i = 1; i <= 20; ++i) {
        s.screen->offset = i * 12;
        s.period();
    }
    for (int i = 0; i < 10; ++i)
        s.period(); // still: the settle time passes
    EXPECT_EQ(s.log, "TTT" + std::string("K") + std::string(17, 'V') + "S");
    ASSERT_FALSE(s.video_psnr.empty());
    for (const double p : s.video_psnr)
        EXPECT_GT(p, 28.0);
    EXPECT_EQ(s.frame.image(), s.screen->now()) << "the settled picture is the screen";
    EXPECT_EQ(s.hybrid.stats().settled, 1);

    // Typing afterwards goes as tiles again, small ones.
    s.log.clear();
    for (int i = 1; i <= 5; ++i) {
        s.screen->typed = i;
        s.period();
    }
    EXPECT_EQ(s.log, "TTTTT");
    EXPECT_FALSE(s.hybrid.video());
}

// A screen of odd width and height goes as video too, coded a pixel larger and cropped by the
// viewer, in the frame image and in the window's pipeline alike; once settled, the exact screen.
TEST(HybridPicture, AnOddSizedScreenGoesAsVideoToo) {
    viewer::TilePipeline window;
    Stream s(true, &window, 641, 359);
    s.period();
    for (int i = 1; i <= 12; ++i) {
        s.screen->offset = i * 12;
        s.period();
    }
    for (int i = 0; i < 10; ++i)
        s.period();
    ASSERT_TRUE(testing_support::wait_for([&] { return !window.busy(); }));
    EXPECT_EQ(s.log, "TTTK" + std::string(9, 'V') + "S");
    ASSERT_FALSE(s.video_psnr.empty());
    for (const double p : s.video_psnr)
        EXPECT_GT(p, 28.0);
    EXPECT_EQ(s.frame.image(), s.screen->now());
    EXPECT_EQ(window.frame().image(), s.screen->now());
}

// A viewer that did not announce the format: the same scroll goes as tiles from start to end.
TEST(HybridPicture, WithoutTheCapabilityEverythingIsTiles) {
    Stream s(false);
    s.period();
    for (int i = 1; i <= 20; ++i) {
        s.screen->offset = i * 12;
        s.period();
    }
    for (int i = 0; i < 10; ++i)
        s.period();
    EXPECT_EQ(s.log, std::string(21, 'T'));
    EXPECT_EQ(s.hybrid.stats().pictures, 0);
}

// A refresh in the middle of the video: the fresh tile picture ends the stream, and the next
// large changes start it again with a key frame.
TEST(HybridPicture, AFreshPictureEndsTheVideo) {
    Stream s(true);
    s.period();
    for (int i = 1; i <= 6; ++i) {
        s.screen->offset = i * 12;
        s.period();
    }
    s.grabber->force_full = true;
    s.period();
    EXPECT_FALSE(s.hybrid.video());
    for (int i = 7; i <= 12; ++i) {
        s.screen->offset = i * 12;
        s.period();
    }
    EXPECT_EQ(s.log, "TTTKVVV"
                     "T"
                     "TTKVVV");
}

// The viewer window's pipeline decodes the same stream off the GUI thread, each band's pictures
// through its own decoder in order, and repaints once per picture.
TEST(HybridPicture, TheWindowsPipelineShowsTheSamePictures) {
    viewer::TilePipeline window;
    int repaints = 0;
    QObject::connect(&window, &viewer::TilePipeline::completed,
                     [&](const viewer::FrameStats& stats) {
                         ++repaints;
                         EXPECT_EQ(stats.dropped, 0) << repaints;
                     });
    Stream s(true, &window);
    s.period();
    for (int i = 1; i <= 12; ++i) {
        s.screen->offset = i * 12;
        s.period();
        // In the middle of the video, the window's picture is the frame image's.
        if (i == 8) {
            ASSERT_TRUE(testing_support::wait_for([&] { return !window.busy(); }));
            EXPECT_EQ(window.frame().image(), s.frame.image());
        }
    }
    for (int i = 0; i < 10; ++i)
        s.period();
    ASSERT_TRUE(testing_support::wait_for([&] { return !window.busy(); }));
    EXPECT_EQ(s.log, "TTTK" + std::string(9, 'V') + "S");
    EXPECT_EQ(repaints, static_cast<int>(s.log.size()));
    EXPECT_EQ(window.frame().image(), s.screen->now());
}

} // namespace
