// The grabber against a private X server: drawn content, grabbed tiles and their pixels.

#include "host/capture.h"
#include "host/frame_util.h"
#include "host/private_x.h"

#include "link/protocol.h"
#include "support/test_support.h"

#include <QImage>
#include <QJsonArray>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

using capture::Grabber;
using capture::Rect;
using testing_support::PrivateX;

namespace {

// The expected tiles, the 60 % case and the scaled sizes below are worked out from this screen
// size, so changing it means recalculating them.
constexpr int W = 1280;
constexpr int H = 720;
constexpr std::uint32_t BACKGROUND = 0x000000; // Xvfb -br

// Each test gets a fixture object of its own and with it a fresh server, so drawings, monitors and
// pointer position do not carry over. The environment members describe an X11 session, because
// Grabber refuses a Wayland one.
class Capture : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the bodies can use x without
    // checking it again.
    void SetUp() override { ASSERT_TRUE(x.ok()) << x.error(); }

    // The decoded tile compared with what the server holds in its rectangle.
    static void expect_tile_shows(const capture::TileInfo& t, const QByteArray& data,
                                  std::uint32_t rgb) {
        // The ASSERT leaves only this helper, not the calling test. Colours are compared by their
        // mean with 8 steps of slack per channel, since JPEG does not keep exact values; the
        // helper therefore suits tiles of one flat colour.
        QImage image;
        ASSERT_TRUE(image.loadFromData(data)) << "tile at " << t.x << "," << t.y;
        EXPECT_EQ(image.size(), QSize(t.w, t.h));
        EXPECT_TRUE(testing_support::near_rgb(testing_support::mean_rgb(image), rgb, 8))
            << std::hex << testing_support::mean_rgb(image) << " for " << rgb;
    }

    PrivateX x{W, H};
    testing_support::ScopedEnv no_wayland{"WAYLAND_DISPLAY", ""};
    testing_support::ScopedEnv x11_session{"XDG_SESSION_TYPE", "x11"};
};

// Covers the life of a Grabber on a still screen: a whole first picture, an empty second grab,
// then closing.
TEST_F(Capture, FirstGrabIsOneFreshWholeTileThenAStillScreenSendsNothing) {
    x.fill(0, 0, W, H, 0x3060C0);
    testing_support::LogCapture log;
    Grabber g;
    EXPECT_EQ(g.size(), std::make_pair(W, H));
    const capture::Tiles first = g.grab();
    ASSERT_EQ(first.size(), 1u);
    const capture::TileInfo& t = first[0].first;
    EXPECT_EQ(t.frame, 1u);
    // Tile and monitor size agree because nothing is scaled at the default quality.
    EXPECT_EQ(std::tie(t.x, t.y, t.w, t.h, t.mon_w, t.mon_h), std::make_tuple(0, 0, W, H, W, H));
    EXPECT_TRUE(t.clear);
    EXPECT_TRUE(t.last);
    EXPECT_EQ(t.fmt, protocol::FMT_JPEG);
    expect_tile_shows(t, first[0].second, 0x3060C0);

    EXPECT_TRUE(g.grab().empty());
    // An empty grab uses up no frame number.
    EXPECT_EQ(g.frame_id, 1u);
    EXPECT_EQ(log.count(QStringLiteral("GetImage")), 0) << "shared memory is used";

    // Closed, it holds no frame any more (its owner may keep it for a minute) and grabs no more.
    ASSERT_TRUE(g.prev().has_value());
    g.close();
    EXPECT_FALSE(g.prev().has_value());
    EXPECT_THROW(g.grab(), std::runtime_error);
}

// Rectangles are half-open: {700, 333, 701, 334} is the single pixel at 700,333. The expected
// tiles are listed in the order in which the grabber sends them.
struct ChangeCase {
    const char* name;
    std::vector<Rect> drawn;
    std::vector<Rect> tiles;
};

class CaptureChange : public Capture, public testing::WithParamInterface<ChangeCase> {};

// The first grab sets the reference picture; the drawing after it must come back as exactly the
// listed tiles, all carrying frame number 2 and only the final one marked last.
TEST_P(CaptureChange, SendsOnlyTheChangedCells) {
    Grabber g;
    ASSERT_EQ(g.grab().size(), 1u);
    for (const Rect& r : GetParam().drawn)
        x.fill(r.x0, r.y0, r.width(), r.height(), 0xF0F0F0);
    const capture::Tiles tiles = g.grab();
    ASSERT_EQ(tiles.size(), GetParam().tiles.size());
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const auto& [t, data] = tiles[i];
        EXPECT_EQ((Rect{t.x, t.y, t.x + t.w, t.y + t.h}), GetParam().tiles[i]) << "tile " << i;
        EXPECT_EQ(t.frame, 2u);
        EXPECT_EQ(t.last, i + 1 == tiles.size());
        EXPECT_FALSE(t.clear);
    }
    // A single tile as wide as the screen is a merged one that is mostly background, so its mean
    // would not be the drawn colour. The check is made only for tiles that hold nothing but the
    // drawing.
    if (tiles.size() > 1 || tiles[0].first.w < W) {
        for (const auto& [t, data] : tiles)
            expect_tile_shows(t, data, 0xF0F0F0);
    }
    // The new picture is now the reference.
    EXPECT_TRUE(g.grab().empty());
    EXPECT_EQ(g.frame_id, 2u);
}

// The area that decides is the bounding box of all changes. Pixels at 0,0 and 767,719 span 768×720
// = 552960 of 921600 pixels, so the limit itself already merges into a whole frame. The two strips
// of the last case span 700×300, about 23 %, and stay apart with the unchanged middle left out.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureChange,
    testing::Values(
        ChangeCase{"one_pixel", {{700, 333, 701, 334}}, {{700, 333, 701, 334}}},
        ChangeCase{"far_corners_merge", {{0, 0, 1, 1}, {W - 1, H - 1, W, H}}, {{0, 0, W, H}}},
        // 768×720 is exactly 60 % of 1280×720.
        ChangeCase{
            "exactly_sixty_percent_merges", {{0, 0, 1, 1}, {767, 719, 768, 720}}, {{0, 0, W, H}}},
        ChangeCase{"middle_cell_of_700x300_skipped",
                   {{100, 100, 110, 400}, {790, 100, 800, 400}},
                   {{100, 100, 110, 400}, {790, 100, 800, 400}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Capture, WholeFrameMergeShowsTheNewScreen) {
    Grabber g;
    ASSERT_EQ(g.grab().size(), 1u);
    x.fill(0, 0, W, H, 0x20A040);
    const capture::Tiles tiles = g.grab();
    ASSERT_EQ(tiles.size(), 1u);
    // A whole-frame tile is not by itself a fresh picture: clear stays false when the tile results
    // from changes alone.
    EXPECT_FALSE(tiles[0].first.clear);
    expect_tile_shows(tiles[0].first, tiles[0].second, 0x20A040);
}

TEST_F(Capture, ForceFullAndMonitorChangesSendAFreshPicture) {
    Grabber g;
    ASSERT_EQ(g.grab().size(), 1u);
    // Nothing is drawn in this test, so the tiles after the first grab come only from the flag and
    // from set_monitor. Each still takes the next frame number.
    g.force_full = true;
    capture::Tiles tiles = g.grab();
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_TRUE(tiles[0].first.clear);
    EXPECT_EQ(tiles[0].first.frame, 2u);

    g.set_monitor(7); // not in the list: monitor 1
    EXPECT_EQ(g.index, 1);
    tiles = g.grab();
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_TRUE(tiles[0].first.clear);
    EXPECT_EQ(tiles[0].first.frame, 3u);
}

// Tile coordinates and the reported monitor size are both in scaled pixels once the quality
// shrinks the frame.
TEST_F(Capture, QualityChangeToFastShrinksTheFrameAndStartsAFreshPicture) {
    x.fill(0, 0, W, H, 0x808080);
    Grabber g;
    ASSERT_EQ(g.grab().size(), 1u);
    g.quality = QStringLiteral("fast");
    EXPECT_EQ(g.size(), std::make_pair(844, 475)); // 1280×720 × 0.66, fractions dropped
    // The flag stays false, so the clear tile that follows has to come from the quality change
    // itself.
    EXPECT_FALSE(g.force_full);
    const capture::Tiles tiles = g.grab();
    ASSERT_EQ(tiles.size(), 1u);
    const capture::TileInfo& t = tiles[0].first;
    EXPECT_TRUE(t.clear);
    EXPECT_EQ(std::tie(t.w, t.h, t.mon_w, t.mon_h), std::make_tuple(844, 475, 844, 475));
    expect_tile_shows(t, tiles[0].second, 0x808080);

    x.fill(660, 330, 10, 10, 0xFFFFFF); // 435.6..442.2 × 217.8..224.4 in the frame
    const capture::Tiles changed = g.grab();
    ASSERT_FALSE(changed.empty());
    // Rounded outwards, the square covers 435..443 × 217..225. The limits add two pixels on each
    // side, as scaling may spread an edge into its neighbours, and the number of tiles is left
    // open.
    for (const auto& [tile, data] : changed) {
        EXPECT_GE(tile.x, 433);
        EXPECT_LE(tile.x + tile.w, 445);
        EXPECT_GE(tile.y, 215);
        EXPECT_LE(tile.y + tile.h, 227);
    }
}

TEST_F(Capture, SharpSendsWebpTiles) {
    x.fill(0, 0, W, H, 0x2040A0);
    Grabber g(1, QStringLiteral("sharp"));
    const capture::Tiles tiles = g.grab();
    // Bands across the frame, encoded side by side, top to bottom.
    ASSERT_FALSE(tiles.empty());
    // top is the running sum of the band heights. Each band must start where the one before ended,
    // and the sum must reach H, so gaps and overlaps both fail.
    int top = 0;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const auto& [t, data] = tiles[i];
        EXPECT_EQ(t.fmt, protocol::FMT_WEBP);
        // A WebP file starts with the RIFF container's tag, so this checks the bytes themselves
        // and not only the declared format.
        EXPECT_EQ(data.left(4), QByteArray("RIFF"));
        // Only the first band clears the old picture; clearing again at a later band would wipe
        // those already shown.
        EXPECT_EQ(t.clear, i == 0);
        EXPECT_EQ(t.last, i + 1 == tiles.size());
        EXPECT_EQ(t.y, top);
        EXPECT_EQ(t.w, W);
        top += t.h;
        expect_tile_shows(t, data, 0x2040A0);
    }
    EXPECT_EQ(top, H);
}

// Monitors are numbered from 1 in the list and in the constructor, while the list itself is
// indexed from 0.
TEST_F(Capture, TwoMonitorsAreListedAndGrabbedApart) {
    x.set_monitors({{0, 0, 640, 720}, {640, 0, 640, 720}});
    const QJsonArray list = capture::monitors();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].toObject(), (QJsonObject{{"i", 1},
                                               {"left", 0},
                                               {"top", 0},
                                               {"width", 640},
                                               {"height", 720},
                                               {"name", QStringLiteral("640×720")}}));
    EXPECT_EQ(list[1].toObject().value("left").toInt(), 640);

    Grabber g(2);
    EXPECT_EQ(g.index, 2);
    EXPECT_EQ(g.mon, (capture::Monitor{640, 0, 640, 720}));
    ASSERT_EQ(g.grab().size(), 1u);
    x.fill(100, 100, 5, 5, 0xFFFFFF); // on monitor 1 only
    // A change outside the grabbed monitor produces no tile.
    EXPECT_TRUE(g.grab().empty());
    x.fill(700, 50, 3, 2, 0xFFFFFF);
    // Tile positions count from the monitor's own corner: 700 on the screen is 700 - 640 = 60
    // here.
    const capture::Tiles tiles = g.grab();
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ((Rect{tiles[0].first.x, tiles[0].first.y, tiles[0].first.x + tiles[0].first.w,
                    tiles[0].first.y + tiles[0].first.h}),
              (Rect{60, 50, 63, 52}));

    g.set_monitor(1);
    EXPECT_EQ(g.mon, (capture::Monitor{0, 0, 640, 720}));
    const capture::Tiles fresh = g.grab();
    ASSERT_EQ(fresh.size(), 1u);
    // The old reference belongs to the other monitor, so switching has to start a fresh picture.
    EXPECT_TRUE(fresh[0].first.clear);
    EXPECT_EQ(fresh[0].first.w, 640);
}

TEST_F(Capture, FailedGrabRaisesAndLeavesTheStateAlone) {
    // A monitor reaching past the screen's right edge cannot be read.
    x.set_monitors({{0, 0, 640, 720}, {1000, 0, 640, 720}});
    // Monitor 2 would end at 1000 + 640 = 1640, past the 1280 pixels of the screen. Creating the
    // Grabber still works; the failure shows only at the grab.
    Grabber g(2);
    EXPECT_THROW(g.grab(), std::runtime_error);
    // The failed grab uses no frame number and keeps the request for a full picture, so the first
    // good grab below is frame 1.
    EXPECT_EQ(g.frame_id, 0u);
    EXPECT_TRUE(g.force_full);
    EXPECT_FALSE(g.prev());
    g.set_monitor(1);
    const capture::Tiles tiles = g.grab();
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(tiles[0].first.frame, 1u);
}

// warp_pointer returns after the server has moved the pointer, so the position can be read at
// once, through the free function as well as the Grabber.
TEST_F(Capture, CursorPositionFollowsThePointer) {
    x.warp_pointer(123, 456);
    EXPECT_EQ(capture::cursor_position(), std::make_optional(std::make_pair(123, 456)));
    Grabber g;
    x.warp_pointer(7, 8);
    EXPECT_EQ(g.cursor_position(), std::make_optional(std::make_pair(7, 8)));
}

// A mapped window of its own connection, painted as an application paints: the screen's change
// reports must include what windows draw, not only the root's own pixels.
class AppWindow {
public:
    // A null name connects to the server in DISPLAY, which PrivateX has set. The background pixel
    // makes the server paint the window as it is mapped, so creating one is already a visible
    // change.
    AppWindow(int x, int y, int w, int h) : m_w(w), m_h(h) {
        m_conn = xcb_connect(nullptr, nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data;
        m_window = xcb_generate_id(m_conn);
        const std::uint32_t background = 0x102030;
        xcb_create_window(m_conn, XCB_COPY_FROM_PARENT, m_window, screen->root,
                          static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                          static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                          &background);
        m_gc = xcb_generate_id(m_conn);
        xcb_create_gc(m_conn, m_gc, m_window, 0, nullptr);
        xcb_map_window(m_conn, m_window);
        sync();
    }
    // Closing the connection also makes the server destroy the window.
    ~AppWindow() { xcb_disconnect(m_conn); }
    void fill(std::uint32_t rgb) {
        xcb_change_gc(m_conn, m_gc, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(m_w),
                                  static_cast<std::uint16_t>(m_h)};
        xcb_poly_fill_rectangle(m_conn, m_window, m_gc, 1, &all);
        sync();
    }

private:
    // Request order holds only within one connection, so PrivateX::sync() could not tell that this
    // window's drawing is done.
    void sync() {
        std::free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr));
    }
    xcb_connection_t* m_conn = nullptr;
    xcb_window_t m_window = 0;
    xcb_gcontext_t m_gc = 0;
    int m_w = 0;
    int m_h = 0;
};

// Each drawing must wake the wait once, be visible to the grab that follows, and leave no second
// report behind.
TEST_F(Capture, ChangesAreReportedOnceEachAndAStillScreenReportsNothing) {
    using clock = std::chrono::steady_clock;
    Grabber g;
    ASSERT_TRUE(g.watch_changes());
    capture::Wake wake;
    // The server may report the whole screen once as the watch starts; the first grab is a
    // whole picture anyway.
    g.wait_changes(wake, clock::now() + std::chrono::milliseconds(300));
    // This grab makes the current screen the reference, so that later tiles show only the
    // drawings.
    ASSERT_EQ(g.grab().size(), 1u);
    EXPECT_FALSE(g.wait_changes(wake, clock::now() + std::chrono::seconds(1)))
        << "a still second reports nothing";

    // Empty until the second drawing creates it. The table therefore has to run in order, as the
    // last two entries paint in that same window.
    std::optional<AppWindow> window;
    const struct {
        const char* name;
        std::function<void()> draw;
        Rect area;
    } drawings[] = {
        {"root", [&] { x.fill(100, 50, 40, 30, 0xC03020); }, Rect{100, 50, 140, 80}},
        {"new window", [&] { window.emplace(600, 300, 64, 48); }, Rect{600, 300, 664, 348}},
        {"window paints", [&] { window->fill(0x20C040); }, Rect{600, 300, 664, 348}},
        {"window paints again", [&] { window->fill(0x4020C0); }, Rect{600, 300, 664, 348}},
    };
    for (const auto& d : drawings) {
        SCOPED_TRACE(d.name);
        d.draw();
        // Ten seconds is only the upper limit for a slow machine; the wait ends as soon as a
        // report arrives.
        EXPECT_TRUE(g.wait_changes(wake, clock::now() + std::chrono::seconds(10)));
        const capture::Tiles tiles = g.grab();
        ASSERT_FALSE(tiles.empty()) << "the report came before the pixels";
        const capture::TileInfo& t = tiles[0].first;
        EXPECT_EQ((Rect{t.x, t.y, t.x + t.w, t.y + t.h}), d.area);
        // Taken once: without new drawing there is no second report.
        EXPECT_FALSE(g.wait_changes(wake, clock::now() + std::chrono::milliseconds(300)));
    }

    // A notification ends the wait and is used up by it, without a change report.
    wake.notify();
    // False alone could also mean that the time ran out. The check of take() below tells the two
    // apart, since only a wait that saw the notification uses it up.
    EXPECT_FALSE(g.wait_changes(wake, clock::now() + std::chrono::seconds(20)));
    EXPECT_FALSE(wake.take()) << "the wait did not watch the notification";
}

// take_changes() polls without waiting and must not touch the Wake, whose notification belongs to
// wait_changes().
TEST_F(Capture, TakingChangesLeavesTheWakeForTheWait) {
    using clock = std::chrono::steady_clock;
    Grabber g;
    ASSERT_TRUE(g.watch_changes());
    capture::Wake wake;
    g.wait_changes(wake, clock::now() + std::chrono::milliseconds(300));
    ASSERT_EQ(g.grab().size(), 1u);
    EXPECT_FALSE(g.take_changes()) << "nothing drawn";

    // Notified before the drawing, so the polling below runs with a notification pending and would
    // reveal it being used up.
    wake.notify();
    x.fill(300, 200, 20, 10, 0x40C080);
    const auto deadline = clock::now() + std::chrono::seconds(10);
    bool taken = false;
    // The report may come a little after the drawing, hence the polling. The assignment keeps the
    // result, because a successful call also uses up the report.
    while (!(taken = g.take_changes()) && clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(taken);
    EXPECT_FALSE(g.take_changes()) << "taken once";
    EXPECT_TRUE(wake.take()) << "the notification is still there for the wait";
    const capture::Tiles tiles = g.grab();
    ASSERT_FALSE(tiles.empty());
    const capture::TileInfo& t = tiles[0].first;
    EXPECT_EQ((Rect{t.x, t.y, t.x + t.w, t.y + t.h}), (Rect{300, 200, 320, 210}));
}

// The three strings go into the environment. wayland is the expected answer of is_wayland() and
// refused says whether the constructor throws; they are separate because the override permits
// grabbing without changing what is detected.
struct WaylandCase {
    const char* name;
    const char* session_type;
    const char* wayland_display;
    const char* force;
    bool wayland;
    bool refused;
};

class Wayland : public Capture, public testing::WithParamInterface<WaylandCase> {};

TEST_P(Wayland, RefusesWithoutTheOverride) {
    const WaylandCase& c = GetParam();
    // These are set on top of the fixture's X11 settings and go out of scope before the fixture's
    // members do.
    testing_support::ScopedEnv type("XDG_SESSION_TYPE", c.session_type);
    testing_support::ScopedEnv display("WAYLAND_DISPLAY", c.wayland_display);
    testing_support::ScopedEnv force("QUORL_VURN_FORCE_X11", c.force);
    EXPECT_EQ(capture::is_wayland(), c.wayland);
    if (c.refused) {
        // Caught by hand so that the text can be compared. An exception of another type would
        // escape and fail the test.
        try {
            Grabber g;
            ADD_FAILURE() << "a Grabber was created";
        } catch (const capture::CaptureUnavailable& e) {
            EXPECT_EQ(e.text(), QStringLiteral("wayland"));
        }
    } else {
        Grabber g;
        EXPECT_EQ(g.grab().size(), 1u);
    }
}

// Either variable alone is enough to be seen as Wayland. In the last case both are set and the
// override still lets the Grabber work.
INSTANTIATE_TEST_SUITE_P(
    Cases, Wayland,
    testing::Values(WaylandCase{"x11_session", "x11", "", "", false, false},
                    WaylandCase{"wayland_display_set", "", "wayland-0", "", true, true},
                    WaylandCase{"wayland_session_type", "wayland", "", "", true, true},
                    WaylandCase{"override_set", "wayland", "wayland-0", "1", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Outside the fixture, because the server must start with the shared memory extension switched
// off. Small changes must still be found exactly when pixels come through GetImage.
TEST(CaptureWithoutSharedMemory, GrabsThroughGetImage) {
    PrivateX x(640, 480, {QStringLiteral("-extension"), QStringLiteral("MIT-SHM")});
    ASSERT_TRUE(x.ok()) << x.error();
    x.fill(0, 0, 640, 480, 0x102030);
    testing_support::LogCapture log;
    Grabber g;
    // The warning is expected once, before any grab has been made.
    EXPECT_EQ(log.count(QStringLiteral("WARNING capture: MIT-SHM липсва")), 1);
    ASSERT_EQ(g.grab().size(), 1u);
    x.fill(600, 400, 2, 3, 0xFFFFFF);
    const capture::Tiles tiles = g.grab();
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(
        std::make_tuple(tiles[0].first.x, tiles[0].first.y, tiles[0].first.w, tiles[0].first.h),
        std::make_tuple(600, 400, 2, 3));
}

// Without RandR the one entry takes its size from the root window, and asking for monitor 2 falls
// back to 1.
TEST(CaptureWithoutRandr, ListsTheRootWindowAsTheOnlyMonitor) {
    PrivateX x(800, 600, {QStringLiteral("-extension"), QStringLiteral("RANDR")});
    ASSERT_TRUE(x.ok()) << x.error();
    const QJsonArray list = capture::monitors();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].toObject().value("name").toString(), QStringLiteral("800×600"));
    Grabber g(2);
    EXPECT_EQ(g.index, 1);
    EXPECT_EQ(g.size(), std::make_pair(800, 600));
}

TEST(CaptureWithoutDisplay, IsUnavailable) {
    testing_support::ScopedEnv display("DISPLAY", "");
    EXPECT_THROW(capture::monitors(), capture::CaptureUnavailable);
    try {
        Grabber g;
        ADD_FAILURE() << "a Grabber was created";
    } catch (const capture::CaptureUnavailable& e) {
        EXPECT_FALSE(e.text().isEmpty());
        // The reason must differ from the Wayland one, so that a caller can tell the two causes
        // apart by the text.
        EXPECT_NE(e.text(), QStringLiteral("wayland"));
    }
}

// Without the extension watch_changes() returns false instead of throwing, and grabbing does not
// depend on it. The caller must check the result before relying on change reports.
TEST(CaptureWithoutDamage, ReportsNoChangesSoTheStreamKeepsItsTick) {
    PrivateX x(640, 480, {QStringLiteral("-extension"), QStringLiteral("DAMAGE")});
    ASSERT_TRUE(x.ok()) << x.error();
    testing_support::ScopedEnv no_wayland{"WAYLAND_DISPLAY", ""};
    testing_support::LogCapture log;
    Grabber g;
    EXPECT_FALSE(g.watch_changes());
    EXPECT_EQ(log.count(QStringLiteral("DAMAGE липсва")), 1);
    EXPECT_EQ(g.grab().size(), 1u) << "grabs still work";
}

} // namespace
