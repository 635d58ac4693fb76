// Whole sessions between two vurn-headless processes: the real rendezvous service on loopback,
// the host on an X server of this test, peers on 127.0.0.1 without STUN. What the viewer decoded
// is compared with the host's screen grabbed from outside; input is checked where it lands, in a
// window on the host's display.

#include "host/private_x.h"
#include "session/e2e/headless_process.h"
#include "session/e2e/programs.h"
#include "session/e2e/x_desk.h"

#include "support/rendezvous.h"
#include "support/test_support.h"

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace std::chrono_literals;
using e2e::Headless;
using e2e::is_state;
using e2e::key;
using e2e::KEY_SHIFT;
using e2e::send;
using e2e::typing;
using testing_support::wait_for;

namespace {

// A screen worth comparing: colour blocks, smooth ramps and sharp stripes.
QImage test_card(int w, int h, int seed) {
    QImage card(w, h, QImage::Format_RGB32);
    QPainter p(&card);
    for (int i = 0; i < 8; ++i)
        p.fillRect(i * w / 8, 0, w / 8 + 1, h / 2,
                   QColor::fromHsv((i * 45 + seed * 20) % 360, 200, 80 + i * 20));
    for (int x = 0; x < w; ++x)
        p.fillRect(x, h / 2, 1, h / 4, QColor(x * 255 / w, 128, 255 - x * 255 / w));
    for (int y = h * 3 / 4; y < h; y += 8)
        p.fillRect(0, y, w, 4, QColor(230, 230, 230));
    return card;
}

class SessionE2E : public e2e::Programs {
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

// Dial, approval with control, the host's screen in the viewer, only changes sent afterwards,
// and the viewer's click and typing arriving in a window on the host's display.
TEST_F(SessionE2E, ApprovedWithControlShowsTheScreenAndTakesInput) {
    e2e::Desk desk(x.display());
    ASSERT_TRUE(desk.ok());
    desk.put(0, 0, test_card(1920, 1080, 1));
    desk.sync();
    const QRect box(1200, 640, 480, 300);
    e2e::Recorder recorder(x.display(), box);
    ASSERT_TRUE(recorder.error().isEmpty()) << recorder.error().toStdString();
    ASSERT_TRUE(wait_for([&] { return recorder.ready(); })) << "the window holds the focus";

    Headless& h = host({"--answer", "control"});
    Headless& v = viewer();
    both_active(h, v);
    EXPECT_EQ(h.all("ask").size(), 1u);
    const std::optional<QJsonObject> granted = v.wait("granted");
    ASSERT_TRUE(granted);
    EXPECT_TRUE(granted->value("ok").toObject().value("control").toBool());
    EXPECT_EQ(states(h), (QStringList{"pending", "accepted", "connecting", "auth", "active"}));
    EXPECT_EQ(states(v), (QStringList{"waiting", "connecting", "auth", "active"}));

    const QJsonObject first = frame_after(v, 0);
    EXPECT_TRUE(first.value("clear").toBool());
    EXPECT_EQ(first.value("w").toInt(), 1920);
    EXPECT_EQ(first.value("h").toInt(), 1080);
    EXPECT_EQ(first.value("dropped").toInt(), 0);
    EXPECT_EQ(first.value("odd_sizes").toInt(), 0);
    e2e::Difference d = settle(v, [&] { return e2e::grab_screen(x.display()); });
    EXPECT_LT(d.mean, 3.0);
    EXPECT_LT(d.far_share, 0.01);

    // A rectangle drawn on the host arrives as tiles of that rectangle only.
    wait_for([] { return false; }, 500ms); // the stream is quiet again
    const QRect rect(300, 200, 161, 97);
    const size_t before = v.events().size();
    desk.fill(rect.x(), rect.y(), rect.width(), rect.height(), 0xff8800);
    desk.sync();
    const QJsonObject change = frame_after(v, before);
    EXPECT_FALSE(change.value("clear").toBool());
    const QJsonArray b = change.value("bounds").toArray();
    const QRect bounds(b[0].toInt(), b[1].toInt(), b[2].toInt(), b[3].toInt());
    EXPECT_TRUE(rect.contains(bounds))
        << bounds.x() << "," << bounds.y() << " " << bounds.width() << "x" << bounds.height();
    EXPECT_LE(change.value("area").toDouble(), rect.width() * rect.height());
    d = settle(v, [&] { return e2e::grab_screen(x.display()); });
    EXPECT_LT(d.mean, 3.0);
    const QImage now = picture(v);
    const QRgb centre = now.pixel(rect.center());
    EXPECT_NEAR(qRed(centre), 0xff, 12);
    EXPECT_NEAR(qGreen(centre), 0x88, 12);
    EXPECT_NEAR(qBlue(centre), 0x00, 12);

    // Input: a click inside the recording window, then a Cyrillic word.
    v.send(send({{"t", "mouse"}, {"a", "move"}, {"x", 1300.0}, {"y", 700.0}}));
    v.send(send({{"t", "mouse"}, {"a", "down"}, {"b", 1}, {"x", 1300.0}, {"y", 700.0}}));
    v.send(send({{"t", "mouse"}, {"a", "up"}, {"b", 1}, {"x", 1300.0}, {"y", 700.0}}));
    ASSERT_TRUE(wait_for([&] { return !recorder.clicks().empty(); })) << h.log();
    EXPECT_EQ(recorder.clicks()[0].x, 1300);
    EXPECT_EQ(recorder.clicks()[0].y, 700);
    EXPECT_EQ(recorder.clicks()[0].button, 1);
    ASSERT_TRUE(wait_for([&] { return recorder.ready(); })) << "the click kept the focus there";
    const QString word = QStringLiteral("Здравей, Жоро");
    for (const QJsonObject& m : typing(word))
        v.send(send(m));
    // The server repeats a key held past its repeat delay, which a loaded machine's late release
    // can reach; the presses themselves are what the host typed.
    EXPECT_TRUE(wait_for([&] { return recorder.pressed_text() == word; }))
        << recorder.text().toStdString();
    EXPECT_TRUE(wait_for([&] { return x.keys_down() == 0; })) << "no key left held";
}

struct Goodbye {
    const char* name;
    bool host_ends;
    const char* reason; // given to end, or empty for the default
    const char* host_reason;
    const char* viewer_reason;
};

class Bye : public SessionE2E, public testing::WithParamInterface<Goodbye> {};

// Whichever side ends, both end, each with the reason the rules give.
TEST_P(Bye, EndsBothSides) {
    const Goodbye& c = GetParam();
    Headless& h = host();
    Headless& v = viewer();
    both_active(h, v);
    // The first picture means the stream runs and its injector exists: input before it is lost.
    ASSERT_TRUE(v.wait("frame")) << v.log();
    // Held at the end: the host lets go of them whichever side ends.
    v.send(send(key("down", KEY_SHIFT, {}, 1)));
    v.send(send({{"t", "mouse"}, {"a", "down"}, {"b", 1}, {"x", 50.0}, {"y", 50.0}}));
    ASSERT_TRUE(wait_for([&] { return x.keys_down() == 1 && x.pointer_buttons() == 1; }));
    QJsonObject end{{"cmd", "end"}};
    if (*c.reason)
        end.insert("reason", c.reason);
    (c.host_ends ? h : v).send(end);
    ASSERT_TRUE(h.wait("ended", {}, 15s)) << h.log();
    ASSERT_TRUE(v.wait("ended", {}, 15s)) << v.log();
    EXPECT_EQ(end_reason(h), QString::fromLatin1(c.host_reason));
    EXPECT_EQ(end_reason(v), QString::fromLatin1(c.viewer_reason));
    ASSERT_TRUE(h.wait("finished"));
    EXPECT_EQ(h.all("finished").front().value("reason").toString(),
              QString::fromLatin1(c.host_reason));
    EXPECT_TRUE(wait_for([&] { return x.keys_down() == 0 && x.pointer_buttons() == 0; }))
        << x.keys_down() << " keys, buttons " << x.pointer_buttons();
}

INSTANTIATE_TEST_SUITE_P(Cases, Bye,
                         testing::Values(Goodbye{"viewer_disconnects", false, "",
                                                 "closed_by_viewer", "closed_by_viewer"},
                                         Goodbye{"host_ends_without_reason", true, "", "closed",
                                                 "closed"},
                                         Goodbye{"host_ends_with_reason", true, "stopped_by_client",
                                                 "stopped_by_client", "stopped_by_client"}),
                         [](const auto& info) { return std::string(info.param.name); });

// View only: the viewer's input never reaches the host's desktop, its pointer still shows.
TEST_F(SessionE2E, ViewOnlyIgnoresInputButReportsThePointer) {
    const QRect box(100, 100, 600, 400);
    e2e::Recorder recorder(x.display(), box);
    ASSERT_TRUE(wait_for([&] { return recorder.ready(); }));
    Headless& h = host({"--answer", "view"});
    Headless& v = viewer();
    both_active(h, v);
    const std::optional<QJsonObject> granted = v.wait("granted");
    ASSERT_TRUE(granted);
    EXPECT_FALSE(granted->value("ok").toObject().value("control").toBool());
    ASSERT_TRUE(v.wait("frame")) << v.log();

    v.send(send({{"t", "mouse"}, {"a", "down"}, {"b", 1}, {"x", 300.0}, {"y", 300.0}}));
    v.send(send({{"t", "mouse"}, {"a", "up"}, {"b", 1}, {"x", 300.0}, {"y", 300.0}}));
    for (const QJsonObject& m : typing(QStringLiteral("нищо")))
        v.send(send(m));
    x.warp_pointer(777, 333);
    ASSERT_TRUE(v.wait(
        "cursor",
        [](auto& e) { return e.value("x").toInt() == 777 && e.value("y").toInt() == 333; }, 10s))
        << v.log();
    // The pointer report came after the input had long reached the host; give it more time still.
    wait_for([] { return false; }, 1000ms);
    EXPECT_TRUE(recorder.clicks().empty());
    EXPECT_TRUE(recorder.keys().empty());
    EXPECT_EQ(x.pointer_buttons(), 0u);
}

struct PasswordCase {
    const char* name;
    QStringList viewer_args;
    const char* host_end;   // empty: the session is active
    const char* viewer_end; // empty: the session is active
    bool prompted;          // the viewer had to ask its user
};

class Password : public SessionE2E, public testing::WithParamInterface<PasswordCase> {};

// With an access password nobody is asked on the host; the viewer proves it on the link.
TEST_P(Password, DecidesWithoutAnyApproval) {
    const PasswordCase& c = GetParam();
    // The host would refuse if it were asked.
    Headless& h = host({"--password", "тайна 42", "--answer", "reject"});
    Headless& v = viewer(c.viewer_args);
    if (!*c.viewer_end) {
        both_active(h, v);
        const std::optional<QJsonObject> granted = v.wait("granted");
        ASSERT_TRUE(granted);
        EXPECT_TRUE(granted->value("ok").toObject().value("control").toBool());
        EXPECT_TRUE(v.wait("frame")) << v.log();
    } else {
        ASSERT_TRUE(v.wait("ended", {}, 40s)) << v.log();
        ASSERT_TRUE(h.wait("ended", {}, 10s)) << h.log();
        EXPECT_EQ(end_reason(v), QString::fromLatin1(c.viewer_end));
        EXPECT_EQ(end_reason(h), QString::fromLatin1(c.host_end));
        EXPECT_FALSE(states(v).contains("active"));
    }
    EXPECT_TRUE(h.all("ask").empty()) << "nobody asked on the host";
    EXPECT_EQ(v.all("need_password").size(), c.prompted ? 1u : 0u);
    EXPECT_EQ(states(h).mid(0, 2), (QStringList{"pending", "accepted"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Password,
    testing::Values(PasswordCase{"right_password", {"--password", "тайна 42"}, "", "", false},
                    PasswordCase{"wrong_password",
                                 {"--password", "тайна 43"},
                                 "wrong_password",
                                 "wrong_password",
                                 false},
                    PasswordCase{"remembered_password", {"--remember", "тайна 42"}, "", "", false},
                    PasswordCase{"typed_at_the_prompt", {"--prompt", "тайна 42"}, "", "", true},
                    PasswordCase{"wrong_at_the_prompt",
                                 {"--prompt", "тайна"},
                                 "wrong_password",
                                 "wrong_password",
                                 true}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    QStringList host_args;
    QStringList viewer_args;
    const char* reason; // on both sides
    bool asked;
};

class Refusal : public SessionE2E, public testing::WithParamInterface<RefusalCase> {};

// Refused or unanswered attempts end on both sides with the reason, by shortened deadlines.
TEST_P(Refusal, EndsBothSidesBeforeAnyLink) {
    const RefusalCase& c = GetParam();
    Headless& h = host(c.host_args);
    Headless& v = viewer(c.viewer_args);
    ASSERT_TRUE(v.wait("ended", {}, 30s)) << v.log();
    ASSERT_TRUE(h.wait("ended", {}, 10s)) << h.log();
    EXPECT_EQ(end_reason(v), QString::fromLatin1(c.reason));
    EXPECT_EQ(end_reason(h), QString::fromLatin1(c.reason));
    EXPECT_EQ(h.all("ask").size(), c.asked ? 1u : 0u);
    EXPECT_EQ(states(v), (QStringList{"waiting", "ended"}));
    EXPECT_EQ(states(h), (QStringList{"pending", "ended"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    testing::Values(
        RefusalCase{"rejected", {"--answer", "reject"}, {}, "rejected", true},
        RefusalCase{"dialog_ran_out",
                    {"--answer", "reject", "--reject-reason", "timeout"},
                    {},
                    "timeout",
                    true},
        RefusalCase{"approval_never_comes",
                    {"--answer", "never", "--pending-ms", "2000"},
                    {},
                    "timeout",
                    true},
        RefusalCase{
            "host_never_answers", {"--answer", "never"}, {"--wait-ms", "2500"}, "timeout", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A viewer that vanishes mid-session (killed, as by a crash) does not keep the host occupied: the
// host's link notices the silence, the session ends, and the next caller is asked again.
TEST_F(SessionE2E, VanishedViewerFreesTheHost) {
    Headless& h = host({"--silence-ms", "1000", "--grace-ms", "1000"});
    Headless& v = viewer({}, "first");
    both_active(h, v);
    ASSERT_TRUE(v.wait("frame")) << v.log();
    v.send(send(key("down", KEY_SHIFT, {}, 1)));
    ASSERT_TRUE(wait_for([&] { return x.keys_down() == 1; }));
    v.kill();
    ASSERT_TRUE(h.wait("ended", {}, 20s)) << h.log();
    EXPECT_FALSE(end_reason(h).isEmpty());
    EXPECT_TRUE(wait_for([&] { return x.keys_down() == 0; })) << "the held key is let go";

    Headless& next = viewer({}, "second");
    ASSERT_TRUE(next.wait(
        "state", [](auto& e) { return is_state(e, "active"); }, 40s))
        << next.log() << h.log();
    EXPECT_EQ(h.all("ask").size(), 2u);
}

// A second caller while the host is occupied, by an attempt still waiting for its approval or by
// an active session, is refused "busy" without asking anybody; the first goes on.
class Busy : public SessionE2E, public testing::WithParamInterface<bool> {};

TEST_P(Busy, SecondCallerIsRefusedWithoutAsking) {
    const bool first_active = GetParam();
    Headless& h = host({"--answer", first_active ? "control" : "never"});
    Headless& first = viewer({}, "first");
    ASSERT_TRUE(h.wait("ask")) << h.log();
    if (first_active)
        both_active(h, first);
    Headless& second = viewer({}, "second");
    ASSERT_TRUE(second.wait("ended", {}, 30s)) << second.log();
    EXPECT_EQ(end_reason(second), QStringLiteral("busy"));
    wait_for([] { return false; }, 1500ms); // several more polls still list the refused one
    EXPECT_EQ(h.all("incoming").size(), 1u);
    EXPECT_EQ(h.all("ask").size(), 1u);
    EXPECT_TRUE(h.all("ended").empty()) << "the first attempt goes on";
    EXPECT_TRUE(first.all("ended").empty());
    EXPECT_EQ(states(first).back(),
              first_active ? QStringLiteral("active") : QStringLiteral("waiting"));
}

INSTANTIATE_TEST_SUITE_P(Cases, Busy, testing::Values(false, true), [](const auto& info) {
    return std::string(info.param ? "first_active" : "first_waiting");
});

// Switching monitor or quality brings a fresh picture of the new size.
TEST_F(SessionE2E, MonitorAndQualitySwitchesBringAFreshPicture) {
    x.set_monitors({{0, 0, 1280, 1080}, {1280, 0, 640, 1080}});
    e2e::Desk desk(x.display());
    desk.put(0, 0, test_card(1280, 1080, 2));
    desk.put(1280, 0, test_card(640, 1080, 5));
    desk.sync();
    const auto screen_part = [&](const QRect& r) {
        return [&, r] { return e2e::grab_screen(x.display()).copy(r); };
    };
    Headless& h = host();
    Headless& v = viewer();
    both_active(h, v);
    const std::optional<QJsonObject> granted = v.wait("granted");
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->value("ok").toObject().value("monitors").toArray().size(), 2);
    const QJsonObject first = frame_after(v, 0);
    EXPECT_EQ(first.value("w").toInt(), 1280);
    EXPECT_EQ(first.value("h").toInt(), 1080);
    e2e::Difference d = settle(v, screen_part(QRect(0, 0, 1280, 1080)));
    EXPECT_LT(d.mean, 3.0);

    struct Step {
        QJsonObject command;
        int w;
        int h;
        QRect area; // of the desktop shown
    };
    const std::vector<Step> steps{
        {{{"cmd", "monitor"}, {"i", 2}}, 640, 1080, QRect(1280, 0, 640, 1080)},
        {{{"cmd", "quality"}, {"q", "fast"}}, 422, 712, QRect(1280, 0, 640, 1080)},
        {{{"cmd", "refresh"}}, 422, 712, QRect(1280, 0, 640, 1080)},
        {{{"cmd", "monitor"}, {"i", 1}}, 844, 712, QRect(0, 0, 1280, 1080)},
        {{{"cmd", "quality"}, {"q", "sharp"}}, 1280, 1080, QRect(0, 0, 1280, 1080)},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(QJsonDocument(s.command).toJson(QJsonDocument::Compact).toStdString());
        const size_t from = v.events().size();
        v.send(s.command);
        const QJsonObject fresh =
            frame_after(v, from, [](auto& e) { return e.value("clear").toBool(); });
        EXPECT_EQ(fresh.value("w").toInt(), s.w);
        EXPECT_EQ(fresh.value("h").toInt(), s.h);
        EXPECT_EQ(fresh.value("dropped").toInt(), 0);
        const QImage shown = picture(v);
        EXPECT_EQ(shown.size(), QSize(s.w, s.h));
        const QImage expected =
            e2e::grab_screen(x.display())
                .copy(s.area)
                .scaled(s.w, s.h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        d = e2e::compare(shown, expected);
        // Scaled pictures differ in their resampling; the stripes make the far share larger.
        EXPECT_LT(d.mean, s.w == s.area.width() ? 3.0 : 8.0);
    }
}

} // namespace
