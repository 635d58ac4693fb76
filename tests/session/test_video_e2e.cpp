// The video stream between two vurn-headless processes: a host screen that scrolls goes as
// video only when both sides announce the format, and once it stands still the viewer's picture
// is the host's screen exactly. Real rendezvous service on loopback, the host on an X server of
// this test.

#include "host/private_x.h"
#include "session/e2e/headless_process.h"
#include "session/e2e/programs.h"
#include "session/e2e/x_desk.h"

#include "support/rendezvous.h"
#include "support/test_support.h"

#include <QImage>
#include <QJsonArray>
#include <QPainter>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using e2e::Headless;
using testing_support::wait_for;

namespace {

// Lines of grey "text" on white beside a coloured margin, as a document looks.
QImage document(int w, int h) {
    QImage page(w, h, QImage::Format_RGB32);
    page.fill(qRgb(250, 250, 246));
    QPainter p(&page);
    for (int y = 10; y < h; y += 22)
        for (int x = 200; x < w - 200; x += 9)
            if ((x / 9 + y / 22) % 7 != 0)
                p.fillRect(x, y, 6, 11, QColor(40, 40, 50));
    for (int y = 0; y < h; y += 40)
        p.fillRect(0, y, 160, 40, QColor::fromHsv((y / 40 * 37) % 360, 160, 200));
    return page;
}

struct VideoCase {
    const char* name;
    QStringList host_args;
    QStringList viewer_args;
    bool video;
};

class VideoE2E : public e2e::Programs, public testing::WithParamInterface<VideoCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok()) << x.error();
        ASSERT_TRUE(service.running()) << service.log().toStdString();
    }
    QString base_url() const override { return service.base_url(); }
    QString host_display() const override { return x.display(); }

    testing_support::PrivateX x{1920, 1080};
    testing_support::Rendezvous service{QStringLiteral(VURN_RENDEZVOUS)};
};

TEST_P(VideoE2E, ScrollAndSettle) {
    const VideoCase& c = GetParam();
    e2e::Desk desk(x.display());
    ASSERT_TRUE(desk.ok());
    desk.put(0, 0, document(1920, 1080));
    desk.sync();

    Headless& h = host(QStringList{"--answer", "view"} + c.host_args);
    Headless& v = viewer(c.viewer_args);
    both_active(h, v);
    const std::optional<QJsonObject> granted = v.wait("granted");
    ASSERT_TRUE(granted);
    // The host announces what it encodes, or nothing at all.
    const QJsonValue offered = granted->value("ok").toObject().value("codecs");
    if (c.host_args.contains("--no-video"))
        EXPECT_TRUE(offered.isUndefined());
    else
        EXPECT_EQ(offered.toArray(), QJsonArray{"h264"});
    frame_after(v, 0);
    wait_for([] { return false; }, 300ms); // the viewer's answer has reached the host

    // A scroll of three lines a step, about as fast as the stream grabs.
    for (int i = 0; i < 30; ++i) {
        desk.copy(0, 66, 1920, 1080 - 66, 0, 0);
        desk.fill(0, 1080 - 66, 1920, 66, i % 2 ? 0xf0f0e8 : 0xe0e8f0);
        desk.sync();
        wait_for([] { return false; }, 60ms);
    }
    wait_for([] { return false; }, 1500ms); // settled
    const QImage screen = e2e::grab_screen(x.display());

    int video = 0;
    bool key_first = false;
    for (const QJsonObject& f : v.all("frame")) {
        if (!f.value("video").toBool())
            continue;
        if (video++ == 0)
            key_first = f.value("key").toBool();
    }
    if (c.video) {
        EXPECT_GE(video, 10) << "most of the scroll as video";
        EXPECT_TRUE(key_first) << "the stream starts with a key frame";
        // The settled whole picture is lossless.
        const e2e::Difference d = settle(v, [&] { return screen; });
        EXPECT_EQ(d.mean, 0.0);
        EXPECT_EQ(picture(v), screen);
    } else {
        EXPECT_EQ(video, 0);
        const e2e::Difference d = settle(v, [&] { return screen; });
        EXPECT_LT(d.mean, 3.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Capability, VideoE2E,
    testing::Values(VideoCase{"both", {}, {}, true},
                    VideoCase{"host_only", {}, {"--no-video"}, false},
                    VideoCase{"viewer_only", {"--no-video"}, {}, false},
                    VideoCase{"neither", {"--no-video"}, {"--no-video"}, false}),
    [](const testing::TestParamInfo<VideoCase>& i) { return std::string(i.param.name); });

} // namespace
