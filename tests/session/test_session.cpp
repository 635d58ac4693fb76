// Host and viewer sessions meeting over two real peers on loopback, with the service's relaying
// done by the test; the host grabs and injects on this process's own X server.

#include "session_fixture.h"

#include "app/aio.h"
#include "app/appenv.h"
#include "host/capture.h"
#include "host/frame_util.h"
#include "host/inputctl.h"
#include "host/private_x.h"
#include "link/protocol.h"
#include "link/testing.h"
#include "session/passwords.h"
#include "ui/viewer/frame_image.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <mutex>
#include <poll.h>
#include <string_view>

using namespace std::chrono_literals;
using namespace session_testing;
using testing_support::psnr;
using testing_support::ScopedEnv;
using testing_support::wait_for;

namespace {

// Registered while the program's statics are initialised, so it is in force before the first test.
// The pointer exists just to give the call a place to run; the test framework owns and deletes the
// environment object.
const auto* const no_stun = testing::AddGlobalTestEnvironment(new testing_support::NoStun);

// A host whose GUI-thread handling of control messages the test can call.
struct HostProbe : HostSession {
    using HostSession::_on_ctl;
    using HostSession::HostSession;
};

// A host and a viewer session for one session id, each with its own device token.
class Pair : public testing::Test {
protected:
    // The two sides save into separate directories, so a file that turns up in one of them tells
    // which side received it.
    void SetUp() override {
        ASSERT_NE(testing_support::private_x, nullptr);
        ASSERT_TRUE(QDir().mkpath(downloads.filePath("host")));
        ASSERT_TRUE(QDir().mkpath(downloads.filePath("viewer")));
    }
    // Ends whichever sessions the test left running, then takes the objects apart. The stored
    // passwords go last, while the environment overrides that name their entries still hold.
    void TearDown() override {
        for (SessionBase* s :
             {static_cast<SessionBase*>(host.get()), static_cast<SessionBase*>(viewer.get())})
            if (s && !s->has_ended())
                s->end();
        // The relay was given plain pointers to both sessions, so it has to go before them.
        relay.reset();
        host.reset();
        viewer.reset();
        Unattended::clear();
        RememberedPasswords::forget(QStringLiteral("123456789"));
    }

    // Copies the fixture's timing, screen source and receive limit at the moment of the call. A
    // test that changes them must do so before make(); later changes do not reach the sessions.
    SessionOptions options_for(const char* who) {
        SessionOptions o = fast_options();
        o.timing = timing;
        o.files.save_dir = [dir = downloads.filePath(who)] { return dir; };
        // The screen source concerns the host and the receive limit the viewer. Left empty or 0,
        // the value from fast_options() stays.
        if (std::string_view(who) == "host")
            o.screen = host_screen;
        else if (viewer_receive_limit > 0)
            o.peer.receive_limit = viewer_receive_limit;
        return o;
    }
    // Builds both ends of session 7 and the relay between them without starting anything. The
    // spies are connected before the caller starts the sessions, so the first status and the first
    // question are recorded too.
    void make(const QString& password = {}) {
        host = std::make_unique<HostProbe>(host_side.api, host_side.device, record(7, "host"),
                                           options_for("host"));
        viewer =
            std::make_unique<ViewerSession>(viewer_side.api, viewer_side.device,
                                            record(7, "viewer"), password, options_for("viewer"));
        relay = std::make_unique<Relay>(service, host.get(), viewer.get());
        connect_spies();
    }
    // Each connection uses the emitting session as its context, so it disappears with that
    // session. What is recorded goes into plain members with no lock, which the tests read between
    // turns of the event loop.
    void connect_spies() {
        QObject::connect(host.get(), &HostSession::ask_approval, host.get(),
                         [this](const QJsonObject& who) { asked.push_back(who); });
        QObject::connect(viewer.get(), &ViewerSession::status, viewer.get(),
                         [this](const QString& s) { statuses << s; });
        QObject::connect(
            viewer.get(), &ViewerSession::tile, viewer.get(),
            [this](const protocol::TileHeader& h, const QByteArray&) { tiles.push_back(h); });
        QObject::connect(viewer.get(), &ViewerSession::cursor, viewer.get(),
                         [this](int x, int y) { cursors.emplace_back(x, y); });
        QObject::connect(viewer.get(), &ViewerSession::need_password, viewer.get(),
                         [this] { ++password_asked; });
        for (SessionBase* s :
             {static_cast<SessionBase*>(host.get()), static_cast<SessionBase*>(viewer.get())})
            QObject::connect(s, &SessionBase::ended, s,
                             [this, s](const QString& r) { reasons[s].push_back(r); });
    }
    // A host with an unattended password accepts inside start(), so the viewer is started first
    // and is already waiting when that answer comes.
    void start_both() {
        viewer->start();
        host->start();
    }
    // Polls for up to 30 seconds and returns false when the time runs out instead of failing by
    // itself, so callers wrap it in ASSERT_TRUE. Both states are read in the same pass: a side
    // that was active and has ended since does not count.
    bool both_active() {
        return wait_for(
            [&] {
                return host->state() == SessionState::Active &&
                       viewer->state() == SessionState::Active;
            },
            30s);
    }
    bool both_ended() {
        return wait_for([&] { return host->has_ended() && viewer->has_ended(); }, 30s);
    }
    // The fresh pictures (first tile flagged clear) received so far.
    std::vector<protocol::TileHeader> fresh() const {
        std::vector<protocol::TileHeader> out;
        for (const protocol::TileHeader& t : tiles)
            if (t.flags & protocol::FLAG_CLEAR)
                out.push_back(t);
        return out;
    }
    // Files to send are made in tmp and not under downloads, so an offered file is never mistaken
    // for a received one. The file object is closed on return, which flushes the data before the
    // path is used.
    QString write_file(const QString& name, const QByteArray& data) {
        const QString path = tmp.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        return path;
    }
    // Lists the reasons of the signals of one type sent with one token, in sending order. A signal
    // without a reason adds an empty string, so the size of the result still counts signals, as
    // the check for "connected" uses it.
    std::vector<QString> signalled(const QByteArray& token, const QString& type) const {
        std::vector<QString> out;
        for (const SentSignal& s : service.sent())
            if (s.token == token && s.type == type)
                out.push_back(s.payload.value("reason").toString());
        return out;
    }

    QTemporaryDir tmp;
    QTemporaryDir downloads;
    ScopedEnv config{"XDG_CONFIG_HOME", tmp.path().toUtf8()};
    // Each process has its own secret-store service name.
    ScopedEnv url{
        "QUORL_BASE_URL",
        QStringLiteral("http://127.0.0.1:%1/").arg(QCoreApplication::applicationPid()).toUtf8()};
    // Read by options_for(); the deadline tests shorten single values before they call make().
    SessionTiming timing;
    // Where the host's picture comes from (empty: this process's X server), and the largest
    // message the viewer's side of the link accepts (0: the program's own).
    std::function<std::unique_ptr<capture::ScreenSource>()> host_screen;
    std::int64_t viewer_receive_limit = 0;
    // Declared ahead of the sides and the sessions that use it, since members are destroyed in
    // reverse order and the service must outlast them.
    FakeService service;
    Side host_side{service, "host-token"};
    Side viewer_side{service, "viewer-token"};
    std::unique_ptr<HostProbe> host;
    std::unique_ptr<ViewerSession> viewer;
    std::unique_ptr<Relay> relay;
    std::vector<QJsonObject> asked;
    QStringList statuses;
    std::vector<protocol::TileHeader> tiles;
    std::vector<std::pair<int, int>> cursors;
    int password_asked = 0;
    // A list for each session instead of a single string, so comparing with a one-element list
    // also proves that ended was emitted exactly once.
    std::map<SessionBase*, QStringList> reasons;
};

TEST_F(Pair, ApprovedViewOnlySessionStreamsAndEndsOnBothSides) {
    make();
    start_both();
    ASSERT_TRUE(wait_for([&] { return !asked.empty(); }));
    EXPECT_EQ(asked[0].value("name").toString(), QStringLiteral("Гледащ"));
    EXPECT_TRUE(asked[0].contains("invite") && asked[0].value("invite").isNull());
    EXPECT_EQ(host->state(), SessionState::Pending);
    EXPECT_EQ(service.count("accept"), 0) << "nothing is signalled before the user answers";

    // Set up before approve(), because the signal is emitted as the grant arrives and a later spy
    // would miss it.
    QSignalSpy ready(viewer.get(), &ViewerSession::ready);
    host->approve(false);
    ASSERT_TRUE(both_active()) << to_string(host->state()).toStdString() << " "
                               << to_string(viewer->state()).toStdString();
    ASSERT_EQ(ready.count(), 1);
    const QJsonObject ok = ready.at(0).at(0).toJsonObject();
    EXPECT_FALSE(ok.value("control").toBool());
    EXPECT_FALSE(viewer->control());
    ASSERT_EQ(viewer->monitors().size(), 1);
    EXPECT_EQ(viewer->monitors()[0].toObject().value("width").toInt(), 1280);
    // The whole list is compared, so a repeated, skipped or reordered status text fails the test
    // as well as a wrong one.
    EXPECT_EQ(statuses,
              (QStringList{"Чака Хост да одобри…", "Свързване…", "Проверка на достъпа…",
                           "Чака одобрение на екрана на " + host_side.device.name() + "…"}));
    EXPECT_TRUE(wait_for([&] { return signalled("viewer-token", "connected").size() == 1; }));
    EXPECT_GT(viewer->started_at(), 0);

    // The first picture is whole and fresh; the pointer is reported even without control.
    ASSERT_TRUE(wait_for([&] { return !fresh().empty(); }));
    EXPECT_EQ(fresh()[0].mon_w, 1280);
    EXPECT_EQ(fresh()[0].mon_h, 720);
    // The pointer is moved on the X server itself, not by the viewer, so the cursor message shows
    // that the host watches the desktop pointer.
    testing_support::private_x->warp_pointer(100, 200);
    ASSERT_TRUE(wait_for([&] {
        return !cursors.empty() && cursors.back() == std::pair{100, 200};
    }));

    // Input from a view-only viewer never reaches the desktop.
    viewer->send({{"t", "key"}, {"a", "down"}, {"k", 65}, {"txt", "a"}, {"mods", 0}, {"vk", 0}});
    viewer->send({{"t", "mouse"}, {"a", "move"}, {"x", 5}, {"y", 6}});
    // A message that must have no effect gives nothing to wait for, so the test allows a fixed
    // time and then looks. The pointer still being at 100, 200 shows that the move to 5, 6 was
    // dropped as well as the key.
    QTest::qWait(300);
    EXPECT_EQ(testing_support::private_x->keys_down(), 0);
    EXPECT_EQ(cursors.back(), (std::pair{100, 200}));

    // Files of an approved viewer wait for the host's user.
    QSignalSpy offers(host.get(), &SessionBase::file_offer);
    ASSERT_TRUE(wait_for([&] { return viewer->files_ready(); }));
    EXPECT_TRUE(viewer->send_files({write_file("снимка.bin", "1234")}).isEmpty());
    ASSERT_TRUE(wait_for([&] { return offers.count() == 1; }));
    EXPECT_EQ(offers.at(0).at(0).toJsonObject().value("name").toString(),
              QStringLiteral("снимка.bin"));
    QTest::qWait(300);
    // Hidden files are counted too, so a partly received file under a dot name would also show up
    // here.
    EXPECT_TRUE(QDir(downloads.filePath("host")).isEmpty(QDir::Files | QDir::Hidden));

    relay->hold = {"bye"}; // the host hears of the end on the link
    viewer->end(QStringLiteral("closed_by_viewer"));
    ASSERT_TRUE(both_ended());
    EXPECT_EQ(reasons[viewer.get()], QStringList{"closed_by_viewer"});
    EXPECT_EQ(reasons[host.get()], QStringList{"closed_by_viewer"});
    // Holding "bye" stops the relay from passing it on, not the service from recording it, so the
    // viewer's own signal can still be checked. The wait is needed because the session ends
    // without waiting for the request.
    EXPECT_TRUE(wait_for([&] { return !signalled("viewer-token", "bye").empty(); }));
    EXPECT_EQ(signalled("viewer-token", "bye"), std::vector<QString>{"closed_by_viewer"});
}

// Both sides keep the two descriptions: on loopback without STUN servers neither learned a
// public address, and that is what a failed connection would be explained with.
TEST_F(Pair, EachSideJudgesTheRouteFromBothDescriptions) {
    make();
    // Before start() there is no description from either side, so there is nothing to judge yet.
    EXPECT_EQ(viewer->route_blame(), rtc::RouteBlame::Unknown);
    start_both();
    ASSERT_TRUE(wait_for([&] { return !asked.empty(); }));
    host->approve(true);
    ASSERT_TRUE(both_active());
    EXPECT_EQ(host->route_blame(), rtc::RouteBlame::Both);
    EXPECT_EQ(viewer->route_blame(), rtc::RouteBlame::Both);
}

TEST_F(Pair, QualitySwitchAndRefreshEachSendAFreshPicture) {
    make();
    start_both();
    ASSERT_TRUE(wait_for([&] { return !asked.empty(); }));
    host->approve(true);
    ASSERT_TRUE(both_active());
    ASSERT_TRUE(wait_for([&] { return fresh().size() == 1; }));

    // A monitor number outside 1..16 changes nothing; one the host lacks shows its first.
    viewer->set_monitor(0);
    viewer->set_monitor(17);
    // Sent as a raw message because the index here is a string, which the numeric set_monitor()
    // cannot carry. The host has to reject it on its own.
    viewer->send({{"t", "monitor"}, {"i", "abc"}});
    QTest::qWait(300);
    EXPECT_EQ(fresh().size(), 1u);
    // 3 lies within 1..16, so it is passed on although this host has a single monitor, and the
    // picture that comes back is 1280 wide like the first.
    viewer->set_monitor(3);
    ASSERT_TRUE(wait_for([&] { return fresh().size() == 2; }));
    EXPECT_EQ(fresh()[1].mon_w, 1280);

    // An unknown preset name must cause no picture: if it did, the count would pass 3 or the third
    // picture would not have the fast preset's size.
    viewer->set_quality("nonsense");
    viewer->set_quality("fast");
    ASSERT_TRUE(wait_for([&] { return fresh().size() == 3; }));
    // The scaled size is cut down, not rounded: 1280 × 0.66 = 844.8 gives 844, and 720 × 0.66 =
    // 475.2 gives 475.
    EXPECT_EQ(fresh()[2].mon_w, 844) << "1280 at the fast preset's 0.66";
    EXPECT_EQ(fresh()[2].mon_h, 475);

    viewer->refresh();
    ASSERT_TRUE(wait_for([&] { return fresh().size() == 4; }));
    EXPECT_EQ(fresh()[3].mon_w, 844);
    // Time for a surplus picture to show up. Without the pause the count would be read right after
    // the fourth one and could not reveal a fifth.
    QTest::qWait(300);
    EXPECT_EQ(fresh().size(), 4u) << "a still screen sends nothing more";
}

TEST_F(Pair, KeyHeldByTheViewerIsLetGoWhenTheSessionEnds) {
    make();
    start_both();
    ASSERT_TRUE(wait_for([&] { return !asked.empty(); }));
    host->approve(true);
    ASSERT_TRUE(both_active());
    ASSERT_TRUE(wait_for([&] { return !fresh().empty(); }));
    // 16777248 is Qt::Key_Shift (0x01000020). No matching "up" is sent in this test, so the
    // release seen at the end can come just from the host's own cleanup.
    viewer->send(
        {{"t", "key"}, {"a", "down"}, {"k", 16777248}, {"txt", ""}, {"mods", 1}, {"vk", 0}});
    ASSERT_TRUE(wait_for([&] { return testing_support::private_x->keys_down() == 1; }))
        << "shift is held on the host";
    host->end();
    ASSERT_TRUE(both_ended());
    // end() was called on the host without a reason, and the default "closed" is what reaches the
    // viewer over the link.
    EXPECT_EQ(reasons[viewer.get()], QStringList{"closed"});
    EXPECT_TRUE(wait_for([&] { return testing_support::private_x->keys_down() == 0; }));
}

TEST_F(Pair, TypedInputArrivesAsTheCanvasMessagesAndEitherPathInjectsIt) {
    make();
    start_both();
    ASSERT_TRUE(wait_for([&] { return !asked.empty(); }));
    host->approve(true);
    ASSERT_TRUE(both_active());
    ASSERT_TRUE(wait_for([&] { return !fresh().empty(); })) << "the stream holds the injector";

    // The host's network-thread fast path keeps what arrives instead of injecting it.
    struct Kept {
        // Filled on the network thread and read on the test's thread, hence the mutex. It is held
        // by a shared pointer because the handler stays installed in the peer after this
        // function's locals are gone.
        std::mutex mutex;
        std::vector<QJsonObject> messages;
    };
    auto kept = std::make_shared<Kept>();
    host->peer()->set_input_handler([kept](const QJsonObject& m) {
        std::lock_guard lock(kept->mutex);
        kept->messages.push_back(m);
    });
    aio::call([] {}).waitForFinished(); // the handler is in place

    using inputctl::MOD_CTRL;
    using inputctl::MOD_SHIFT;
    // Pairs one call on the viewer with the exact message it must put on the wire.
    struct Case {
        const char* name;
        std::function<void(ViewerSession&)> send;
        QJsonObject wire;
    };
    // Coordinates travel with one decimal: 12.34 becomes 12.3, 56.78 becomes 56.8, 0.04 becomes 0
    // and 719.96 becomes 720. Buttons are 1 for left, 2 for right and 4 for the rest, so middle
    // and back look the same to the host. A wheel turn outside the picture leaves x and y out
    // instead of sending zeros. The order matters: the end of the test picks entries by index.
    const std::vector<Case> cases = {
        {"move",
         [](ViewerSession& v) { v.send_mouse_move(12.34, 56.78); },
         {{"t", "mouse"}, {"a", "move"}, {"x", 12.3}, {"y", 56.8}}},
        {"left down",
         [](ViewerSession& v) { v.send_mouse_button(true, Qt::LeftButton, 12.34, 56.78); },
         {{"t", "mouse"}, {"a", "down"}, {"b", 1}, {"x", 12.3}, {"y", 56.8}}},
        {"left up",
         [](ViewerSession& v) { v.send_mouse_button(false, Qt::LeftButton, 640, 360); },
         {{"t", "mouse"}, {"a", "up"}, {"b", 1}, {"x", 640}, {"y", 360}}},
        {"right down at the edges",
         [](ViewerSession& v) { v.send_mouse_button(true, Qt::RightButton, 0.04, 719.96); },
         {{"t", "mouse"}, {"a", "down"}, {"b", 2}, {"x", 0}, {"y", 720}}},
        {"middle up",
         [](ViewerSession& v) { v.send_mouse_button(false, Qt::MiddleButton, 1.26, 2); },
         {{"t", "mouse"}, {"a", "up"}, {"b", 4}, {"x", 1.3}, {"y", 2}}},
        {"back button counts as other",
         [](ViewerSession& v) { v.send_mouse_button(true, Qt::BackButton, 3, 4); },
         {{"t", "mouse"}, {"a", "down"}, {"b", 4}, {"x", 3}, {"y", 4}}},
        {"wheel over the picture",
         [](ViewerSession& v) { v.send_wheel(0, -2, QPointF(100.06, 7.44)); },
         {{"t", "mouse"}, {"a", "wheel"}, {"dx", 0}, {"dy", -2}, {"x", 100.1}, {"y", 7.4}}},
        {"wheel outside the picture",
         [](ViewerSession& v) { v.send_wheel(1, 0, std::nullopt); },
         {{"t", "mouse"}, {"a", "wheel"}, {"dx", 1}, {"dy", 0}}},
        {"shift down",
         [](ViewerSession& v) { v.send_key(true, Qt::Key_Shift, "", MOD_SHIFT, 50); },
         {{"t", "key"},
          {"a", "down"},
          {"k", Qt::Key_Shift},
          {"txt", ""},
          {"mods", MOD_SHIFT},
          {"vk", 50}}},
        {"shift up",
         [](ViewerSession& v) { v.send_key(false, Qt::Key_Shift, "", 0, 50); },
         {{"t", "key"}, {"a", "up"}, {"k", Qt::Key_Shift}, {"txt", ""}, {"mods", 0}, {"vk", 50}}},
        {"cyrillic with control and shift",
         [](ViewerSession& v) { v.send_key(true, 0x416, "Ж", MOD_CTRL | MOD_SHIFT, 0); },
         {{"t", "key"},
          {"a", "down"},
          {"k", 0x416},
          {"txt", "Ж"},
          {"mods", MOD_CTRL | MOD_SHIFT},
          {"vk", 0}}},
    };
    for (const Case& c : cases)
        c.send(*viewer);
    std::vector<QJsonObject> received;
    // The messages are copied under the lock and compared later without it. The loop stops at "at
    // least as many", so the exact count checked next catches a message sent twice.
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock(kept->mutex);
        received = kept->messages;
        return received.size() >= cases.size();
    }));
    ASSERT_EQ(received.size(), cases.size());
    // Entry i is compared with case i, which relies on the link delivering the messages in the
    // order they were sent. The order of keys in the tables above has no effect, since a
    // QJsonObject keeps its keys sorted.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(QString::fromUtf8(json(received[i])), QString::fromUtf8(json(cases[i].wire)))
            << cases[i].name;

    // The same messages through the GUI-thread handler reach the desktop.
    EXPECT_EQ(testing_support::private_x->keys_down(), 0) << "nothing was injected so far";
    // Called directly because the fast path still ends in the collecting handler. The position is
    // rounded to whole pixels at injection: 12.3, 56.8 lands on 12, 57, and the host's cursor
    // report brings that back.
    host->_on_ctl(received[0]);
    EXPECT_TRUE(wait_for([&] { return !cursors.empty() && cursors.back() == std::pair{12, 57}; }));
    // Press and release are injected as a pair, entries 1 and 2, so no button stays down on an X
    // server that other tests share.
    host->_on_ctl(received[1]);
    EXPECT_TRUE(wait_for([&] { return testing_support::private_x->pointer_buttons() == 1u; }));
    host->_on_ctl(received[2]);
    EXPECT_TRUE(wait_for([&] { return testing_support::private_x->pointer_buttons() == 0u; }));
    // Entries 8 and 9 are shift down and shift up. A new case placed above them in the table would
    // shift these indexes.
    host->_on_ctl(received[8]);
    EXPECT_TRUE(wait_for([&] { return testing_support::private_x->keys_down() == 1; }));
    host->_on_ctl(received[9]);
    EXPECT_TRUE(wait_for([&] { return testing_support::private_x->keys_down() == 0; }));
}

// One way for a viewer to meet a host that has an access password: the password it starts with,
// the one typed when asked, and how both sides must finish.
struct PasswordCase {
    const char* name;
    const char* remembered; // what the viewer starts with
    const char* typed;      // answered at the prompt, or null: no prompt expected
    const char* outcome;    // "active" or the end reason of both
};

class PasswordPath : public Pair, public testing::WithParamInterface<PasswordCase> {};

TEST_P(PasswordPath, ProofDecidesWithoutAnyApproval) {
    const PasswordCase& c = GetParam();
    // Stored before make(), so the host finds a password in force from the start and takes the
    // path without a dialog.
    Unattended::set_password(QStringLiteral("вярна парола"));
    make(QString::fromUtf8(c.remembered));
    relay->hold = {"bye"}; // a refused proof reaches the viewer on the link
    ASSERT_TRUE(host->unattended());
    // Connected before start_both(), so the prompt finds its answer ready. The reference to the
    // test parameter stays valid, as parameters outlive the test body.
    if (c.typed)
        QObject::connect(viewer.get(), &ViewerSession::need_password, viewer.get(),
                         [this, &c] { viewer->send_password(QString::fromUtf8(c.typed)); });
    start_both();
    EXPECT_EQ(host->state(), SessionState::Accepted) << "no dialog: accepted at once";
    if (QLatin1String(c.outcome) == QLatin1String("active")) {
        ASSERT_TRUE(both_active());
        // A proven password grants control as well, with no approve() call anywhere in this test.
        EXPECT_TRUE(host->control());
    } else {
        ASSERT_TRUE(both_ended());
        EXPECT_EQ(reasons[host.get()], QStringList{c.outcome});
        EXPECT_EQ(reasons[viewer.get()], QStringList{c.outcome});
        // The start time is set when a session becomes active, so a refused proof leaves it at 0.
        EXPECT_EQ(host->started_at(), 0);
    }
    EXPECT_TRUE(asked.empty());
    // A wrong typed password must end the session and not bring the prompt back, so one prompt is
    // the most that may be counted. With a remembered password, right or wrong, there is none.
    EXPECT_EQ(password_asked, c.typed ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, PasswordPath,
    testing::Values(PasswordCase{"remembered", "вярна парола", nullptr, "active"},
                    PasswordCase{"typed", "", "вярна парола", "active"},
                    PasswordCase{"wrong_remembered", "грешна", nullptr, "wrong_password"},
                    PasswordCase{"wrong_typed", "", "грешна", "wrong_password"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the approved viewer, whose files wait for the host's user: here the password
// itself is the permission, so the file lands in the host's directory and no offer is raised.
TEST_F(Pair, FilesFromAPasswordViewerAreSavedWithoutAsking) {
    Unattended::set_password(QStringLiteral("вярна парола"));
    make(QStringLiteral("вярна парола"));
    QSignalSpy offers(host.get(), &SessionBase::file_offer);
    start_both();
    ASSERT_TRUE(both_active());
    ASSERT_TRUE(wait_for([&] { return viewer->files_ready(); }));
    EXPECT_TRUE(viewer->send_files({write_file("бележка.txt", "здравей")}).isEmpty());
    const QString target = downloads.filePath("host") + "/бележка.txt";
    // The content is read as soon as the final name exists, so the test also requires that the
    // name appears with the text already complete.
    ASSERT_TRUE(wait_for([&] { return QFile::exists(target); }, 20s));
    EXPECT_EQ(testing_support::read_text(target), QStringLiteral("здравей"));
    EXPECT_EQ(offers.count(), 0);
}

TEST_F(Pair, SecondOfferIsRefusedAndLogged) {
    make();
    start_both();
    ASSERT_TRUE(wait_for([&] { return !asked.empty(); }));
    host->approve(true);
    ASSERT_TRUE(both_active());
    // Capturing starts once the session is active, so the log count covers this one offer and not
    // the real one that built the link.
    testing_support::LogCapture log;
    rtc::Peer* first = host->peer();
    host->on_signal({{"session_id", 7}, {"type", "offer"}, {"payload", QJsonObject{}}});
    // The same pointer means the running peer was neither replaced nor rebuilt by the second
    // offer.
    EXPECT_EQ(host->peer(), first);
    EXPECT_EQ(log.count("offer в състояние active — отхвърлен"), 1);
    EXPECT_EQ(host->state(), SessionState::Active);
}

// A host streaming text-heavy 1920×1080 screens of the test's choosing through its real
// pipeline, and a viewer that assembles what arrives as the viewer window's picture does.
class Pictures : public Pair {
protected:
    // One finished picture as the viewer had it at that moment, with the counters of the tiles
    // that made it up.
    struct Picture {
        QImage image;
        viewer::FrameStats stats;
        int fmt = 0; // of its last tile: the preset's, or lossless WebP for an exact resend
    };

    // Adds two different text screens, index 0 and 1, and makes the host grab from them instead of
    // the X server. The lambda shares the screens with the fixture, so a test can switch the one
    // shown while the host owns its own source object.
    void SetUp() override {
        Pair::SetUp();
        for (std::uint32_t seed : {1u, 2u})
            screens->frames.push_back(testing_support::text_screen(1920, 1080, seed));
        host_screen = [s = screens] { return std::make_unique<testing_support::ScreensSource>(s); };
    }
    // Runs a session up to active while assembling tiles into pictures. The tile handler is
    // connected between make() and start_both(), so the first picture is not lost. Without control
    // the viewer can watch but its input is dropped.
    void start_viewing(bool control = false) {
        make();
        QObject::connect(viewer.get(), &ViewerSession::tile, viewer.get(),
                         [this](const protocol::TileHeader& h, const QByteArray& data) {
                             // The signal carries the header already unpacked, so its size is
                             // added back to get the length of the message that crossed the link.
                             largest = std::max(largest, protocol::HEADER_SIZE + data.size());
                             frame.apply(h, data);
                             // take_frame() gives a result once a picture is complete. The image
                             // is copied because the next tiles are drawn into the same one.
                             if (const auto done = frame.take_frame())
                                 pictures.push_back({frame.image().copy(), *done, h.fmt});
                         });
        start_both();
        ASSERT_TRUE(wait_for([&] { return !asked.empty(); }));
        host->approve(control);
        ASSERT_TRUE(both_active());
    }
    // The screen as the host's own whole encoding shows it, decoded as the viewer decodes.
    QImage encoded(std::size_t screen) const {
        // The preset's encoding is lossy, so the raw screen would not match what the viewer draws.
        // Encoding and decoding the same screen here gives the picture to expect.
        const capture::Preset& p = capture::preset(QStringLiteral("balanced"));
        return viewer::decode_tile(
            p.fmt, capture::encode_image(screens->frames[screen].view(), p.fmt, p.q));
    }
    // Waits for a complete picture after the first `after` that shows `screen`.
    std::optional<Picture> shown(std::size_t screen, std::size_t after) {
        // Starts at index `after` on each poll, so a picture that arrived earlier cannot satisfy
        // the wait. The match asks for more than 60 dB, not equality, since tiles encoded apart
        // may differ slightly from one whole encoding. Empty when 30 seconds pass without a match.
        const QImage want = encoded(screen);
        std::optional<Picture> found;
        wait_for(
            [&] {
                for (std::size_t i = after; i < pictures.size() && !found; ++i)
                    if (psnr(pictures[i].image, want) > 60)
                        found = pictures[i];
                return found.has_value();
            },
            30s);
        return found;
    }

    std::shared_ptr<testing_support::ScreensSource::Screens> screens =
        std::make_shared<testing_support::ScreensSource::Screens>();
    viewer::FrameImage frame;
    std::vector<Picture> pictures;
    // The longest tile message received so far, header included, in bytes.
    qsizetype largest = 0;
};

// A screen that reports a change only when the test says so (or on every wait while busy), and
// records what the stream did with it: the reports it took, its grabs, the waits that a
// notification of the stream's own ended.
class ReportedScreen : public testing_support::ScreensSource {
public:
    using clock = std::chrono::steady_clock;
    // Shared between the stream, which writes it while it works, and the test, which steers and
    // reads it. Flags are atomic and the lists sit behind the mutex, because the two sides run at
    // the same time.
    struct Log {
        capture::Wake changed;         // the test's "the screen changed"
        std::atomic<bool> busy{false}; // every wait finds a change, every grab a new picture
        // The next take before a grab holds until the stream's wake is notified: a switch
        // that comes while the stream takes the reports.
        std::atomic<bool> hold_take{false};
        std::atomic<bool> holding{false};
        std::atomic<const capture::Wake*> wake{nullptr}; // the stream's, from its first wait
        std::mutex mutex;
        std::vector<std::string> events;
        std::vector<clock::time_point> grabs;

        // The event and the time of a grab are stored under one lock, so the number of "grab"
        // events and of grab times cannot be seen out of step within one call.
        void add(const char* event) {
            std::lock_guard lock(mutex);
            events.emplace_back(event);
            if (std::string_view(event) == "grab")
                grabs.push_back(clock::now());
        }
        // Returns a copy, so a test compares a fixed sequence while the stream goes on adding.
        std::vector<std::string> taken() {
            std::lock_guard lock(mutex);
            return events;
        }
        std::vector<clock::time_point> grab_times() {
            std::lock_guard lock(mutex);
            return grabs;
        }
        std::size_t count(const char* event) {
            const std::vector<std::string> all = taken();
            return static_cast<std::size_t>(std::count(all.begin(), all.end(), event));
        }
        // Starts a new window of observation. The flags and a change already notified are left as
        // they are.
        void clear() {
            std::lock_guard lock(mutex);
            events.clear();
            grabs.clear();
        }
    };
    // The base class gets its copy of the pointer first, as bases are initialised before members,
    // and just then is the parameter moved into m_screens.
    ReportedScreen(std::shared_ptr<Screens> screens, std::shared_ptr<Log> log)
        : ScreensSource(screens), m_screens(std::move(screens)), m_log(std::move(log)) {}

    capture::FrameView grab(const capture::Monitor& area) override {
        // Noted before the grab itself. While busy, 1 - shown flips between screens 0 and 1, so
        // two grabs in a row never see the same picture.
        m_log->add("grab");
        if (m_log->busy)
            m_screens->shown = 1 - m_screens->shown;
        return ScreensSource::grab(area);
    }
    // Tells the stream that it can wait for reports from this screen; the tests below depend on it
    // not grabbing to find changes by itself.
    bool watch_changes() override { return true; }
    // Returns true just for a change; both the deadline and the stream's own wake give false, and
    // the log tells them apart. When both are ready the change wins, and the wake stays pending
    // and ends the next wait.
    bool wait_changes(const capture::Wake& wake, clock::time_point deadline) override {
        m_log->wake = &wake;
        if (m_log->busy) {
            m_log->add("change");
            return true;
        }
        pollfd fds[2] = {{m_log->changed.fd(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        // A deadline already past becomes a wait of 0 ms. The rest is rounded up, so 0.4 ms left
        // waits 1 ms; rounding down would return early and make the stream spin until the
        // deadline.
        const auto left = std::max(clock::duration::zero(), deadline - clock::now());
        const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        // Covers a timeout and a failed or interrupted poll alike: no change is claimed.
        if (poll(fds, 2, ms) <= 0)
            return false;
        if (fds[0].revents != 0 && m_log->changed.take()) {
            m_log->add("change");
            return true;
        }
        if (fds[1].revents != 0 && wake.take())
            m_log->add("woken");
        return false;
    }
    bool take_changes() override {
        // The wake is known from the first wait on, and until then the hold is not used up,
        // because the test on the pointer comes first. exchange() makes the hold work once per
        // request.
        if (const capture::Wake* wake = m_log->wake; wake && m_log->hold_take.exchange(false)) {
            m_log->holding = true;
            // Looks at the wake without taking it, so the notification is still there for the next
            // wait_changes(), which then logs "woken". Ten seconds bound the hold if no switch
            // comes.
            pollfd fd{wake->fd(), POLLIN, 0};
            poll(&fd, 1, 10000);
        }
        // Logs at most one "change" however many notifications were made before it, since taking
        // clears them together.
        if (m_log->busy || m_log->changed.take()) {
            m_log->add("change");
            return true;
        }
        return false;
    }

private:
    std::shared_ptr<Screens> m_screens;
    std::shared_ptr<Log> m_log;
};

class Reports : public Pictures {
protected:
    void SetUp() override {
        Pictures::SetUp();
        // Replaces the source that the base SetUp has just chosen, so it must come after that
        // call. The screens stay the same ones.
        host_screen = [s = screens, l = log] { return std::make_unique<ReportedScreen>(s, l); };
    }
    std::shared_ptr<ReportedScreen::Log> log = std::make_shared<ReportedScreen::Log>();
};

TEST_F(Reports, StillScreenIsGrabbedOnlyAfterItReportsAChange) {
    start_viewing();
    ASSERT_TRUE(shown(0, 0));
    // The pixels differ but nothing reported it: for a second, no grab and no compare; only
    // the exact resend of the first picture, which leaves the viewer's copy equal to it.
    screens->shown = 1;
    QTest::qWait(1000);
    // The first picture took one grab; a second "grab" here would mean the stream polls a still
    // screen.
    EXPECT_EQ(log->taken(), (std::vector<std::string>{"grab"}));
    ASSERT_FALSE(pictures.empty());
    const testing_support::Frame& first = screens->frames[0];
    // The QImage only wraps the frame's memory, which the fixture keeps alive. Here the raw pixels
    // are the reference, unlike in shown(), because the resend is lossless.
    EXPECT_EQ(psnr(pictures.back().image, QImage(first.bytes.data(), first.width, first.height,
                                                 first.stride, QImage::Format_RGB32)),
              99)
        << "pixel for pixel the screen as it was grabbed";

    const std::size_t before = pictures.size();
    // The screen was switched a second ago, so this notification alone makes the new picture
    // travel.
    log->changed.notify();
    ASSERT_TRUE(shown(1, before)) << "the reported change reaches the viewer";
    EXPECT_EQ(log->taken(), (std::vector<std::string>{"grab", "change", "grab"}))
        << "one grab, after the report";
}

TEST_F(Reports, InjectedInputWakesTheStreamWithoutAGrab) {
    // Control is granted, as a view-only viewer's input is not injected and would wake nothing.
    start_viewing(true);
    ASSERT_TRUE(shown(0, 0));
    QTest::qWait(300);
    ASSERT_EQ(log->count("woken"), 0u) << "nothing else wakes a still stream";
    // The stream is sleeping in wait_changes(), and this move must end that wait through the wake.
    // No change is reported, so the grab count has to stay at the one from the first picture.
    viewer->send({{"t", "mouse"}, {"a", "move"}, {"x", 40}, {"y", 30}});
    ASSERT_TRUE(wait_for([&] { return log->count("woken") > 0; }));
    EXPECT_EQ(log->count("grab"), 1u) << "the input's effect comes as a change report";
}

// A change reported right after injected input is its answer: it is grabbed at once, not on the
// pace's next tick, which a grab just before would otherwise put a whole period later.
TEST_F(Reports, TheAnswerToInputIsGrabbedAtOnce) {
    start_viewing(true);
    ASSERT_TRUE(shown(0, 0));
    // At 15 frames a second a period is about 66.7 ms. The limits below are then about 22 ms for
    // the input to arrive and 50 ms for the answer's grab.
    const auto period = std::chrono::duration_cast<ReportedScreen::clock::duration>(
        std::chrono::duration<double>(1.0 / capture::preset(QStringLiteral("balanced")).fps));
    // A loaded machine may deliver the input late, past the tick: then try again.
    bool early = false;
    // Each attempt gets a fresh log and a fresh reference grab. One attempt that meets the limit
    // is enough, as a loaded machine can make the others late but cannot make a paced grab early.
    for (int attempt = 0; attempt < 8 && !early; ++attempt) {
        QTest::qWait(300);
        log->clear();
        // Causes the grab that starts the period, so the next regular tick lies a whole period
        // after it.
        log->changed.notify();
        ASSERT_TRUE(wait_for([&] { return log->count("grab") == 1; }));
        const auto tick = log->grab_times().front();
        // The x coordinate changes with the attempt, so the pointer really moves each time.
        viewer->send({{"t", "mouse"}, {"a", "move"}, {"x", 40 + attempt}, {"y", 30}});
        ASSERT_TRUE(wait_for([&] { return log->count("woken") > 0; }));
        if (ReportedScreen::clock::now() - tick > period / 3)
            continue;
        log->changed.notify(); // the application's answer
        ASSERT_TRUE(wait_for([&] { return log->count("grab") == 2; }));
        // The answer must be grabbed less than three quarters of a period after the reference
        // grab. Waiting for the tick would take a full period, so the two cannot be confused.
        early = log->grab_times()[1] - tick < period * 3 / 4;
    }
    EXPECT_TRUE(early) << "the answer waited for the next tick";
}

TEST_F(Reports, SwitchWhileTheReportsAreTakenEndsTheNextWait) {
    start_viewing();
    ASSERT_TRUE(shown(0, 0));
    // take_changes() holds just when it knows the stream's wake, which the first wait provides.
    // Arming the hold before that would leave it unused.
    ASSERT_TRUE(wait_for([&] { return log->wake.load() != nullptr; }));
    log->clear();
    // Armed before the notification, since the stream may react to the change at once.
    log->hold_take = true;
    log->changed.notify();
    ASSERT_TRUE(wait_for([&] { return log->holding.load(); }));
    // The stream sits in take_changes() now. The switch notifies its wake, which releases the
    // hold, yet the notification itself must survive for the wait that follows.
    viewer->set_quality("fast");
    ASSERT_TRUE(wait_for([&] { return log->count("grab") >= 2; }));
    // The wait after the held grab ends on the switch's notification, not on its deadline.
    EXPECT_EQ(log->taken(), (std::vector<std::string>{"change", "grab", "woken", "grab"}));
}

struct RateCase {
    const char* preset;
    int fps;
};

class BusyScreen : public Reports, public testing::WithParamInterface<RateCase> {};

TEST_P(BusyScreen, GrabsNoMoreOftenThanThePresetsRate) {
    const RateCase& c = GetParam();
    start_viewing();
    ASSERT_TRUE(shown(0, 0));
    // Balanced is what a session starts with, so the other preset needs a switch. Waiting for the
    // second fresh picture makes sure the measured grabs already follow the new rate.
    if (std::string_view(c.preset) != "balanced") {
        viewer->set_quality(c.preset);
        ASSERT_TRUE(wait_for([&] { return fresh().size() == 2; }));
    }
    // The log is cleared before busy is set, so the grabs measured are those of the busy screen,
    // whose period is being tested.
    log->clear();
    log->busy = true;
    QTest::qWait(1200);
    log->busy = false;
    const std::vector<ReportedScreen::clock::time_point> grabs = log->grab_times();
    // 1.2 seconds would allow about 18 grabs at 15 a second and 14 at 12. Three is a loose minimum
    // that a slow machine can also reach, and it keeps the loop below from passing on an empty
    // list.
    ASSERT_GE(grabs.size(), 3u) << "a changing screen is grabbed";
    const auto period = std::chrono::duration_cast<ReportedScreen::clock::duration>(
        std::chrono::duration<double>(1.0 / c.fps));
    constexpr int N = 5;
    for (std::size_t i = 0; i < grabs.size(); ++i) {
        // Counts the grabs from grab i up to, but not including, five periods later. A perfect
        // schedule has 5 of them, and one more is accepted because a late first grab moves the
        // window. At 15 a second the window is about 333 ms.
        const auto within =
            std::count_if(grabs.begin() + static_cast<std::ptrdiff_t>(i), grabs.end(),
                          [&](auto t) { return t < grabs[i] + N * period; });
        EXPECT_LE(within, N + 1) << "grabs in " << N << " periods from grab " << i;
        // Grabs keep to their schedule, so one that a loaded machine started late is followed
        // by a shorter gap; never by one far shorter than a period.
        if (i > 0) {
            // Three quarters of a period is 50 ms at 15 grabs a second and 62.5 ms at 12.
            EXPECT_GE(grabs[i] - grabs[i - 1], period * 3 / 4)
                << "between grabs " << i - 1 << " and " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Presets, BusyScreen,
                         testing::Values(RateCase{"balanced", 15}, RateCase{"fast", 12}),
                         [](const auto& info) { return std::string(info.param.preset); });

struct ViewerLimit {
    const char* name;
    std::int64_t receive_limit; // 0: the program's own viewer
};

class PeerLimit : public Pictures, public testing::WithParamInterface<ViewerLimit> {};

// The first picture, a change of the whole screen and a refresh: each whole picture reaches
// the viewer complete, every packet within what the viewer accepts.
TEST_P(PeerLimit, EveryWholePictureArrivesInPacketsTheViewerAccepts) {
    // Has to precede start_viewing(), where options_for() reads it.
    viewer_receive_limit = GetParam().receive_limit;
    const std::int64_t limit =
        viewer_receive_limit > 0 ? viewer_receive_limit : rtc::PeerOptions{}.receive_limit;
    const capture::Preset& p = capture::preset(QStringLiteral("balanced"));
    // The size the first screen would have as a single packet. The next check makes sure that it
    // exceeds the two smaller limits, so those cases really have to split the picture.
    const qsizetype whole_packet =
        protocol::HEADER_SIZE + capture::encode_image(screens->frames[0].view(), p.fmt, p.q).size();
    ASSERT_GT(whole_packet, 262144) << "the screen must be too large for a browser whole";
    start_viewing();

    const std::optional<Picture> first = shown(0, 0);
    ASSERT_TRUE(first) << pictures.size() << " pictures arrived";
    EXPECT_TRUE(first->stats.clear);
    // More than one tile exactly when the whole picture does not fit: a viewer with a large enough
    // limit must get it in one piece, and the smaller limits must force a split.
    EXPECT_EQ(first->stats.tiles > 1, whole_packet > limit) << first->stats.tiles << " tiles";
    EXPECT_EQ(viewer->monitors()[0].toObject().value("width").toInt(), 1920);

    screens->shown = 1;
    // The count is taken with no turn of the event loop since the switch, so no picture of the new
    // screen can already be in the list.
    const std::optional<Picture> changed = shown(1, pictures.size());
    ASSERT_TRUE(changed);
    EXPECT_FALSE(changed->stats.clear) << "a change, not a fresh picture";

    const std::size_t before = pictures.size();
    viewer->refresh();
    // The exact resend of the change may still come first.
    const auto fresh_one = [&] {
        // Searches by the clear flag and not by position, because the picture right after `before`
        // may be a resend.
        for (std::size_t i = before; i < pictures.size(); ++i)
            if (pictures[i].stats.clear)
                return std::optional<Picture>(pictures[i]);
        return std::optional<Picture>();
    };
    ASSERT_TRUE(wait_for([&] { return fresh_one().has_value(); }));
    EXPECT_GT(psnr(fresh_one()->image, encoded(1)), 60);

    for (const Picture& pic : pictures) {
        EXPECT_EQ(pic.stats.dropped, 0);
        // The resends cover the parts that went still, in passes.
        if (pic.fmt == p.fmt) {
            // The tile areas add up to 1920 × 1080 = 2,073,600: a gap would lower the sum and an
            // overlap would raise it.
            EXPECT_EQ(pic.stats.area, 1920 * 1080) << "every pixel drawn once";
        }
    }
    // Checked over the tiles received in the whole test, header included, not just over the
    // pictures examined above.
    EXPECT_LE(largest, limit) << "resends included";
}

INSTANTIATE_TEST_SUITE_P(Limits, PeerLimit,
                         testing::Values(ViewerLimit{"our_viewer", 0},
                                         ViewerLimit{"browser_262144", 262144},
                                         ViewerLimit{"default_65536", 65536}),
                         [](const auto& info) { return std::string(info.param.name); });

// A picture the link refuses is followed by a whole one, and the log says so once however
// many sends were refused on the way.
TEST_F(Pictures, RefusedPictureIsFollowedByAWholeOneToldOnce) {
    start_viewing();
    ASSERT_TRUE(shown(0, 0));
    testing_support::LogCapture log;
    // Pictures up to here show screen 0 or its resend; the search starts behind them.
    const std::size_t before = pictures.size();
    rtc::refuse_frame_sends(3); // the change, then the whole pictures sent in its place twice
    screens->shown = 1;
    const std::optional<Picture> after = shown(1, before);
    // The setting is not tied to this session, so it is put back to 0 before the assertion that
    // could leave the test early.
    rtc::refuse_frame_sends(0);
    ASSERT_TRUE(after) << "the change was refused and nothing made up for it";
    // The change alone would have come without the clear flag, so this shows that a whole picture
    // took its place.
    EXPECT_TRUE(after->stats.clear);
    EXPECT_EQ(log.count(QStringLiteral("Връзката не прие картина — изпраща се цяла наново")), 1);
    EXPECT_EQ(log.count(QStringLiteral("frame send: not accepted")), 1);
    // All three refusals are counted even though each message above was logged once.
    EXPECT_EQ(host->peer()->frames_refused(), 3);
}

// A situation in which one step never happens, with the reason that each side must then give for
// ending.
struct DeadlineCase {
    const char* name;
    bool password;        // an access password is in force on the host
    bool approve;         // the host's user approves
    const char* held;     // a signal type the service never relays, or null
    const char* host_end; // the reason each side ends with
    const char* viewer_end;
};

class Deadlines : public Pair, public testing::WithParamInterface<DeadlineCase> {};

TEST_P(Deadlines, EveryWaitingStateEndsByItsDeadlineAndTellsTheService) {
    const DeadlineCase& c = GetParam();
    // Shortened before make() copies them. Where the host waits for a proof, its 500 ms run out
    // before the viewer gives up, which is why the viewer ends with "closed" and not with a
    // timeout of its own.
    timing.wait_ms = 500;
    timing.pending_ms = 500;
    timing.connect_ms = 800;
    timing.auth_ms = 500;
    if (c.password)
        Unattended::set_password(QStringLiteral("вярна парола"));
    make();
    // Each side must reach its own deadline, not hear of the other's.
    relay->hold = {"bye"};
    if (c.held)
        relay->hold << QString::fromLatin1(c.held);
    start_both();
    if (c.approve) {
        ASSERT_TRUE(wait_for([&] { return !asked.empty(); }));
        host->approve(true);
    }
    ASSERT_TRUE(both_ended());
    EXPECT_EQ(reasons[host.get()], QStringList{c.host_end});
    EXPECT_EQ(reasons[viewer.get()], QStringList{c.viewer_end});
    // The requests go out separately from the end of the sessions, so both are waited for before
    // the first entry is read.
    EXPECT_TRUE(wait_for([&] {
        return !signalled("viewer-token", "bye").empty() && !signalled("host-token", "bye").empty();
    }));
    EXPECT_EQ(signalled("host-token", "bye").front(), QString::fromLatin1(c.host_end));
    EXPECT_EQ(signalled("viewer-token", "bye").front(), QString::fromLatin1(c.viewer_end));
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, Deadlines,
    testing::Values(
        // Nobody answers the dialog: the host's "pending" and the viewer's "waiting" run out.
        DeadlineCase{"unanswered", false, false, nullptr, "timeout", "timeout"},
        // The offer never reaches the host: "accepted" and "connecting" run out.
        DeadlineCase{"offer_lost", false, true, "offer", "no_route", "no_route"},
        // The viewer never proves the password: the host's "auth" runs out and closes the link.
        DeadlineCase{"no_proof", true, false, nullptr, "auth_timeout", "closed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pair, EachStateReplacesTheDeadlineOfTheOneBefore) {
    // The numbers are chosen to overlap: 400 ms before the approval and 400 ms after it make at
    // least 800 ms, past the 600 ms of the waiting state. A deadline left armed would have ended
    // the viewer by then.
    timing.wait_ms = 600;
    make();
    start_both();
    ASSERT_TRUE(wait_for([&] { return !asked.empty(); }));
    QTest::qWait(400);
    host->approve(true);
    ASSERT_TRUE(both_active());
    QTest::qWait(400); // past the end of "waiting"
    EXPECT_EQ(viewer->state(), SessionState::Active);
}

TEST_F(Pair, HostGreetingWithoutGrantEndsTheViewerAtItsAuthDeadline) {
    // both_ended() gives up after 30 seconds, so a pass means that the host's 60-second wait for
    // the proof was not what ended the session. The viewer has to stop by itself and say so.
    timing.connect_ms = 4000;
    timing.auth_ms = 60000;
    Unattended::set_password(QStringLiteral("вярна парола"));
    make();
    // The viewer is never told the password and nobody answers the prompt.
    start_both();
    ASSERT_TRUE(both_ended());
    EXPECT_EQ(password_asked, 1);
    EXPECT_EQ(reasons[viewer.get()], QStringList{"auth_timeout"});
}

// A viewer whose signalling the test can call directly.
struct Probe : ViewerSession {
    using SessionBase::_set;
    using SessionBase::_signal_server;
    using ViewerSession::_on_ctl;
    using ViewerSession::_on_tile;
    using ViewerSession::ViewerSession;
};

// One viewer session on its own: the service's side of the session core.
class Lone : public testing::Test {
protected:
    // May be called repeatedly in one test: the new session replaces and destroys the one before,
    // while the service keeps its list of signals and `reasons` keeps its entries. Loops clear
    // `reasons` themselves.
    void make() {
        SessionOptions o = fast_options();
        viewer = std::make_unique<ViewerSession>(side.api, side.device, record(7, "viewer"),
                                                 QString(), o);
        QObject::connect(viewer.get(), &SessionBase::ended, viewer.get(),
                         [this](const QString& r) { reasons << r; });
    }
    std::vector<SentSignal> byes() const {
        std::vector<SentSignal> out;
        for (const SentSignal& s : service.sent())
            if (s.type == "bye")
                out.push_back(s);
        return out;
    }
    // Declared before the side and the session, so it is destroyed after both of them.
    FakeService service;
    Side side{service, "viewer-token"};
    std::unique_ptr<ViewerSession> viewer;
    QStringList reasons;
};

// The name shown for the other side is its own choice: a long one is cut to 120 characters,
// from the invitation's staff member as from the device's name.
TEST_F(Lone, AViewersNameIsCutBeforeItIsShown) {
    // 200 Cyrillic letters of one UTF-16 unit each, so the expected cut is simply the first 120.
    const QString long_name(200, QChar(0x44f));
    struct Case {
        const char* what;
        QJsonObject record;
    };
    QJsonObject by_name = record(7, "host");
    by_name["peer"] = QJsonObject{{"name", long_name}, {"code", "123456789"}};
    QJsonObject by_staff = record(8, "host");
    by_staff["invite"] = QJsonObject{{"staff", long_name}};
    for (const Case& c : {Case{"name", by_name}, Case{"staff", by_staff}}) {
        // The name is available from the record alone; the session is never started.
        HostSession host(side.api, side.device, c.record, fast_options());
        EXPECT_EQ(host.viewer_name(), long_name.left(120)) << c.what;
    }
}

TEST_F(Lone, EndWhileWaitingTellsOnlyTheServiceAndEndsOnce) {
    make();
    viewer->start();
    viewer->end();
    // The second call must change nothing: the service gets one bye with the first reason, and
    // ended is emitted once.
    viewer->end(QStringLiteral("again"));
    ASSERT_TRUE(wait_for([&] { return byes().size() == 1; }));
    EXPECT_EQ(byes()[0].payload.value("reason").toString(), QStringLiteral("closed"));
    EXPECT_EQ(reasons, QStringList{"closed"});
    EXPECT_EQ(viewer->state(), SessionState::Ended);
    // No accept arrived, so no link was ever made and the service is the sole place to tell.
    EXPECT_EQ(viewer->peer(), nullptr);
}

TEST_F(Lone, EndsTheServiceAlreadyKnowsOfSignalNothing) {
    struct Case {
        const char* name;
        std::function<void(ViewerSession&)> event;
        QString reason;
    };
    // 100 letters, cut to 60 when a relayed bye carries them as its reason.
    const QString long_reason(100, QChar(u'я'));
    // In each of these the service itself brought the news, so answering it with a bye would be
    // pointless. They also fix the fallbacks: a missing reason becomes the status for an update,
    // "closed_by_peer" for a bye and "rejected" for a reject.
    const std::vector<Case> cases = {
        {"update ended with a reason",
         [](ViewerSession& v) {
             v.on_server_update({{"id", 7}, {"status", "ended"}, {"reason", "redialed"}});
         },
         "redialed"},
        {"update failed without a reason",
         [](ViewerSession& v) {
             v.on_server_update({{"id", 7}, {"status", "failed"}});
         },
         "failed"},
        {"relayed bye with a long reason",
         [&](ViewerSession& v) {
             v.on_signal({{"type", "bye"}, {"payload", QJsonObject{{"reason", long_reason}}}});
         },
         long_reason.left(60)},
        {"relayed bye without a reason",
         [](ViewerSession& v) {
             v.on_signal({{"type", "bye"}});
         },
         "closed_by_peer"},
        {"relayed reject without a reason",
         [](ViewerSession& v) {
             v.on_signal({{"type", "reject"}, {"payload", QJsonObject{}}});
         },
         "rejected"},
        {"relayed reject busy",
         [](ViewerSession& v) {
             v.on_signal({{"type", "reject"}, {"payload", QJsonObject{{"reason", "busy"}}}});
         },
         "busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reasons.clear();
        make();
        viewer->start();
        c.event(*viewer);
        // Compared without a wait, which means the session ends inside the call that delivers the
        // event.
        EXPECT_EQ(reasons, QStringList{c.reason});
    }
    // One pause after the loop serves all the cases, because they share the service and its list
    // of signals.
    QTest::qWait(200);
    EXPECT_TRUE(byes().empty());
}

TEST_F(Lone, ServiceUpdateWithAnotherStatusKeepsTheSessionAndTakesIce) {
    make();
    viewer->start();
    const QJsonArray ice{QJsonObject{{"urls", "stun:127.0.0.1:3478"}}};
    viewer->on_server_update(
        {{"id", 7}, {"status", "active"}, {"ice", ice}, {"invite", QJsonObject{{"staff", "Ива"}}}});
    // The second update carries an empty server list and another staff name. Neither may replace
    // what the first one brought: a session keeps its servers and the invitation it already knows.
    viewer->on_server_update({{"id", 7},
                              {"status", "active"},
                              {"ice", QJsonArray{}},
                              {"invite", QJsonObject{{"staff", "друг"}}}});
    EXPECT_EQ(viewer->ice(), ice);
    ASSERT_TRUE(viewer->invite().has_value());
    EXPECT_EQ(viewer->invite()->value("staff").toString(), QStringLiteral("Ива"));
    EXPECT_FALSE(viewer->has_ended());
}

TEST_F(Lone, LookupOfAVanishedSessionDecidesItsEnd) {
    struct Case {
        const char* name;
        int status;
        QJsonObject answer;
        QString reason; // empty: keeps running
    };
    const std::vector<Case> cases = {
        {"still active", 200, {{"session", QJsonObject{{"id", 7}, {"status", "active"}}}}, ""},
        {"ended with a reason",
         200,
         {{"session", QJsonObject{{"id", 7}, {"status", "ended"}, {"reason", "peer_gone"}}}},
         "peer_gone"},
        {"rejected",
         200,
         {{"session", QJsonObject{{"id", 7}, {"status", "rejected"}}}},
         "rejected"},
        {"empty answer", 200, {}, "ended"},
        {"lookup fails", 500, {{"message", "x"}}, "ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The fake service answers from another thread, so its settings are changed under its
            // lock.
            std::lock_guard lock(service.mutex);
            service.lookup_status = c.status;
            service.lookup = c.answer;
        }
        reasons.clear();
        make();
        viewer->start();
        // The service no longer lists the session, so the viewer asks for its record and lets the
        // answer decide. An empty answer or a failed request gives no reason, and the end is then
        // called "ended".
        viewer->gone_from_server();
        if (c.reason.isEmpty()) {
            QTest::qWait(300);
            EXPECT_TRUE(reasons.isEmpty());
        } else {
            ASSERT_TRUE(wait_for([&] { return !reasons.isEmpty(); }));
            EXPECT_EQ(reasons, QStringList{c.reason});
        }
    }
    EXPECT_TRUE(byes().empty());
}

TEST_F(Lone, SignalsAreRetriedOnlyForNetworkAndServerErrors) {
    {
        std::lock_guard lock(service.mutex);
        service.signal_status["connected"] = 503;
        service.signal_status["answer"] = 404;
        service.signal_status["bye"] = 503;
    }
    // The same object under two pointers: `viewer` owns it, and `probe` reaches the methods that
    // Probe makes public.
    auto* probe = new Probe(side.api, side.device, record(7, "viewer"), QString(), fast_options());
    viewer.reset(probe);
    QObject::connect(viewer.get(), &SessionBase::ended, viewer.get(),
                     [this](const QString& r) { reasons << r; });
    viewer->start();
    testing_support::LogCapture log;
    QElapsedTimer clock;
    clock.start();
    probe->_signal_server("connected");
    probe->_signal_server("answer");
    ASSERT_TRUE(wait_for([&] { return service.count("connected") == 4; }, 5s));
    // The step is 50 ms here, so the fourth attempt comes no sooner than 300 ms after the first.
    // Just the lower bound is checked, as a busy machine may take longer.
    EXPECT_GE(clock.elapsed(), 50 + 100 + 150) << "retries wait 1, 2 and 3 steps";
    QTest::qWait(500);
    EXPECT_EQ(service.count("connected"), 4) << "three retries, then given up";
    EXPECT_EQ(service.count("answer"), 1) << "a 4xx is final";
    EXPECT_EQ(log.count("опит 4"), 1);
    EXPECT_EQ(log.count("signal connected: "), 4);

    viewer->end();
    // Longer than the 300 ms that a full round of retries needs, so a retried bye would have been
    // seen.
    QTest::qWait(500);
    EXPECT_EQ(service.count("bye"), 1) << "signals sent while ending are tried once";
}

// The viewer's handling of the host's messages, state by state, as a hostile host could send them.
class ViewerMessages : public Lone {
protected:
    void SetUp() override {
        // Set up by hand instead of through make(), because these tests need a Probe. It starts in
        // the waiting state, with no link.
        probe = new Probe(side.api, side.device, record(7, "viewer"), QString(), fast_options());
        viewer.reset(probe);
        QObject::connect(viewer.get(), &SessionBase::ended, viewer.get(),
                         [this](const QString& r) { reasons << r; });
        QObject::connect(viewer.get(), &ViewerSession::cursor, viewer.get(),
                         [this](int x, int y) { cursors.emplace_back(x, y); });
        QObject::connect(
            viewer.get(), &ViewerSession::tile, viewer.get(),
            [this](const protocol::TileHeader& h, const QByteArray&) { tiles.push_back(h); });
        viewer->start();
    }
    QByteArray tile_packet() const {
        // One 10 by 10 tile that is both the first and the last of its picture. The body is not a
        // real image, which is enough because these tests look at the header alone.
        return protocol::pack_tile(1, 10, 10, 0, 0, 10, 10, protocol::FMT_PNG,
                                   protocol::FLAG_LAST | protocol::FLAG_CLEAR, "png");
    }
    Probe* probe = nullptr;
    std::vector<std::pair<int, int>> cursors;
    std::vector<protocol::TileHeader> tiles;
};

TEST_F(ViewerMessages, NothingOfTheStreamPassesBeforeTheGrant) {
    QSignalSpy ready(viewer.get(), &ViewerSession::ready);
    probe->_on_ctl({{"t", "hello"}, {"name", "рано"}, {"unattended", false}});
    probe->_on_ctl({{"t", "ok"}, {"control", true}});
    EXPECT_EQ(viewer->host_name(), QStringLiteral("Хост")) << "greeting before link-up ignored";
    EXPECT_EQ(ready.count(), 0);
    // Moves the session to the state after link-up without a link, so what follows depends on the
    // state check and nothing else.
    probe->_set(SessionState::Auth);
    probe->_on_ctl({{"t", "cursor"}, {"x", 3}, {"y", 4}});
    probe->_on_tile(tile_packet());
    probe->_on_ctl({{"t", "hello"}, {"name", "първи"}, {"unattended", false}});
    probe->_on_ctl({{"t", "hello"}, {"name", "втори"}, {"unattended", true}});
    EXPECT_EQ(viewer->host_name(), QStringLiteral("първи")) << "only the first greeting counts";
    EXPECT_TRUE(cursors.empty());
    EXPECT_TRUE(tiles.empty());

    // Twenty valid entries and some broken ones: the broken go first, then the cut at 16.
    QJsonArray monitors{QJsonObject{{"i", 0}}, QJsonValue("x"), QJsonObject{{"i", "abc"}}};
    for (int i = 1; i <= 20; ++i)
        monitors.append(QJsonObject{{"i", i}, {"width", 100 + i}});
    // Of the 23 entries the three broken ones are dropped first, which leaves numbers 1 to 20, and
    // the cut keeps 1 to 16. Cutting first would have left 13. The name in the grant replaces the
    // greeting's and is shortened to 120 letters.
    probe->_on_ctl({{"t", "ok"}, {"monitors", monitors}, {"name", QString(200, u'ж')}});
    ASSERT_EQ(ready.count(), 1);
    EXPECT_EQ(viewer->state(), SessionState::Active);
    ASSERT_EQ(viewer->monitors().size(), 16);
    EXPECT_EQ(viewer->monitors()[0].toObject().value("i").toInt(), 1);
    EXPECT_EQ(viewer->monitors()[15].toObject().value("i").toInt(), 16);
    EXPECT_EQ(viewer->host_name(), QString(120, u'ж'));
    // The grant above has no "control", which must read as a refusal.
    EXPECT_FALSE(viewer->control());
    EXPECT_FALSE(viewer->files_ready()) << "no link and no \"files\" in the grant";

    // Bad coordinates turn into 0 and the message still counts: -5 and 40000 are out of range and
    // an array is no number, while the string "9" is read as 9.
    probe->_on_ctl({{"t", "cursor"}, {"x", -5}, {"y", "9"}});
    probe->_on_ctl({{"t", "cursor"}, {"x", 40000}, {"y", QJsonArray{}}});
    EXPECT_EQ(cursors, (std::vector<std::pair<int, int>>{{0, 9}, {0, 0}}));
    // Starts like a packet but is too short for a header. It has to be dropped, so that the tile
    // after it is the sole one recorded.
    probe->_on_tile("VURN but too short");
    probe->_on_tile(tile_packet());
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(tiles[0].fmt, protocol::FMT_PNG);
    EXPECT_EQ(tiles[0].flags, protocol::FLAG_LAST | protocol::FLAG_CLEAR);
}

TEST_F(ViewerMessages, MalformedGreetingsNeitherCrashNorProve) {
    probe->_set(SessionState::Auth);
    QSignalSpy asked(viewer.get(), &ViewerSession::need_password);
    // A number as the salt and a nonce that is not hex: the prompt still comes, as it depends on
    // no password being known.
    probe->_on_ctl({{"t", "hello"}, {"unattended", true}, {"salt", 5}, {"nonce", "zz"}});
    EXPECT_EQ(asked.count(), 1) << "no password known";
    viewer->send_password(QStringLiteral("x")); // no link: nothing to send, nothing to remember
    EXPECT_TRUE(viewer->password().isEmpty());
    probe->_on_ctl({{"t", "ok"}, {"monitors", "none"}, {"control", "yes"}});
    EXPECT_EQ(viewer->state(), SessionState::Active);
    EXPECT_TRUE(viewer->monitors().isEmpty());
    EXPECT_FALSE(viewer->control()) << "only a true boolean grants control";
    probe->_on_ctl({{"t", "bye"}, {"reason", QJsonObject{{"x", 1}}}});
    // The reason is an object and not text, so some other non-empty reason has to stand in for it.
    ASSERT_EQ(reasons.size(), 1);
    EXPECT_FALSE(reasons[0].isEmpty());
}

TEST_F(ViewerMessages, RejectEndsEvenAnActiveSessionAndAcceptMakesOnePeer) {
    // The accept makes the viewer create its peer at once, before any answer from the network.
    viewer->on_signal({{"type", "accept"}});
    ASSERT_EQ(viewer->state(), SessionState::Connecting);
    rtc::Peer* first = viewer->peer();
    ASSERT_NE(first, nullptr);
    viewer->on_signal({{"type", "accept"}});
    EXPECT_EQ(viewer->peer(), first);
    // The duplicate accept must not lead to a second offer, which would confuse the host's side of
    // the link.
    ASSERT_TRUE(wait_for([&] { return service.count("offer") == 1; }, 20s));
    probe->_set(SessionState::Active);
    viewer->on_signal(
        {{"type", "reject"}, {"payload", QJsonObject{{"reason", "stopped_by_client"}}}});
    EXPECT_EQ(reasons, QStringList{"stopped_by_client"});
}

// The registry fed with the device's own signals.
class Registry : public testing::Test {
protected:
    void SetUp() override {
        // The set of refused ids is static and outlives a registry, so an id left by another test
        // would otherwise change how this one reacts.
        Sessions::RECENT_REJECTED().clear();
        sessions = std::make_unique<Sessions>(side.api, side.device, fast_options());
        QObject::connect(sessions.get(), &Sessions::incoming, sessions.get(),
                         [this](HostSession* s) {
                             // The pointers are borrowed: the registry owns the sessions.
                             incoming.push_back(s);
                             // The registry's own end handler is connected first.
                             QObject::connect(s, &SessionBase::ended, s, [this] {
                                 // Stores the newest history id at the moment the end is
                                 // announced, or -1 when the history is still empty. That makes
                                 // the order of the registry's work visible.
                                 history_when_ended.push_back(
                                     sessions->history().isEmpty()
                                         ? -1
                                         : sessions->history().first().value("id").toInteger());
                             });
                         });
    }
    // Announces a pending host session as the device would. The signal is delivered directly, so
    // the result is there when the call returns.
    void offer_pending(qint64 id) { Q_EMIT side.device.session_update(record(id, "host")); }
    FakeService service;
    Side side{service, "host-token"};
    std::unique_ptr<Sessions> sessions;
    std::vector<HostSession*> incoming;
    std::vector<qint64> history_when_ended;
};

TEST_F(Registry, SecondIncomingSessionIsRefusedBusyOnceWithoutAsking) {
    offer_pending(11);
    ASSERT_EQ(incoming.size(), 1u);
    EXPECT_EQ(sessions->active_host(), incoming[0]);
    EXPECT_EQ(incoming[0]->state(), SessionState::Pending);
    // Session 11 still waits for its user, so 12 is refused. The repeated record stands for the
    // next poll listing it again and must not produce a second reject.
    offer_pending(12);
    offer_pending(12);
    EXPECT_EQ(incoming.size(), 1u);
    ASSERT_TRUE(wait_for([&] { return service.count("reject") == 1; }));
    QTest::qWait(200);
    const auto sent = service.sent();
    ASSERT_EQ(service.count("reject"), 1);
    for (const SentSignal& s : sent)
        if (s.type == "reject") {
            EXPECT_EQ(s.id, 12);
            EXPECT_EQ(s.payload.value("reason").toString(), QStringLiteral("busy"));
        }
    EXPECT_TRUE(Sessions::RECENT_REJECTED().contains(12));
    EXPECT_FALSE(sessions->busy()) << "pending is not busy";

    // Records that are not pending host records, or ids already tracked, make nothing new.
    Q_EMIT side.device.session_update(record(13, "viewer"));
    Q_EMIT side.device.session_update(record(14, "host", "active"));
    offer_pending(11);
    EXPECT_EQ(incoming.size(), 1u);
}

TEST_F(Registry, SignalsGoOnlyToLiveTrackedSessions) {
    offer_pending(21);
    ASSERT_EQ(incoming.size(), 1u);
    HostSession* s = incoming[0];
    Q_EMIT side.device.signal({{"session_id", 99}, {"type", "bye"}});
    // A signal with no session id at all must also be ignored, not given to the one session there
    // is.
    Q_EMIT side.device.signal({{"type", "bye"}});
    EXPECT_FALSE(s->has_ended());
    Q_EMIT side.device.signal(
        {{"session_id", 21}, {"type", "bye"}, {"payload", QJsonObject{{"reason", "first"}}}});
    EXPECT_EQ(sessions->history().first().value("reason").toString(), QStringLiteral("first"));
    // The session is still found by its id but has ended, so the late bye must neither add a
    // history entry nor change the reason.
    Q_EMIT side.device.signal(
        {{"session_id", 21}, {"type", "bye"}, {"payload", QJsonObject{{"reason", "second"}}}});
    EXPECT_EQ(sessions->history().size(), 1);
    EXPECT_EQ(history_when_ended, std::vector<qint64>{21})
        << "history is written before others hear";
    const QJsonObject h = sessions->history().first();
    EXPECT_EQ(h.value("role").toString(), QStringLiteral("host"));
    EXPECT_EQ(h.value("seconds").toInteger(), 0) << "never active";
    EXPECT_EQ(h.value("peer").toObject().value("name").toString(), QStringLiteral("Гледащ"));
    EXPECT_EQ(sessions->find(21), s) << "kept for late messages";
    // An ended session stays findable yet no longer blocks the next incoming one.
    EXPECT_EQ(sessions->active_host(), nullptr);
}

TEST_F(Registry, VanishedSessionsAreLookedUpOnEveryPollThatMissesThem) {
    offer_pending(31);
    ASSERT_EQ(incoming.size(), 1u);
    // Three polls: the first lists 31 and causes no lookup, the empty one and the one with just 5
    // miss it and cause one each, two in all.
    Q_EMIT side.device.sessions_seen({31});
    Q_EMIT side.device.sessions_seen({});
    Q_EMIT side.device.sessions_seen({5});
    ASSERT_TRUE(wait_for([&] { return service.http.count("GET", "/api/vurn/sessions/31") == 2; }));
    QTest::qWait(300);
    EXPECT_EQ(service.http.count("GET", "/api/vurn/sessions/31"), 2)
        << "the poll that listed it made no lookup";
    EXPECT_FALSE(incoming[0]->has_ended()) << "the lookup still says active";
}

TEST_F(Registry, HistoryKeepsTheNewestFifty) {
    for (int i = 1; i <= 51; ++i) {
        offer_pending(100 + i);
        ASSERT_EQ(incoming.size(), static_cast<std::size_t>(i));
        // Rejected before the next round, since a session left pending would make the registry
        // refuse the following one as busy. Ids run from 101 to 151, the newest stands first, and
        // the 51st pushes out 101, so 102 is the last.
        incoming.back()->reject();
    }
    ASSERT_EQ(sessions->history().size(), Sessions::HISTORY_MAX);
    EXPECT_EQ(sessions->history().first().value("id").toInteger(), 151);
    EXPECT_EQ(sessions->history().last().value("id").toInteger(), 102);
}

TEST_F(Registry, OneDialAtATime) {
    // Starts with nothing to acquire, so the service holds the first dial's answer back until
    // release(). That keeps the registry dialling for as long as the test needs.
    QSemaphore gate;
    {
        std::lock_guard lock(service.mutex);
        service.dial_gate = &gate;
    }
    std::vector<ViewerSession*> out;
    QObject::connect(sessions.get(), &Sessions::outgoing, sessions.get(),
                     [&](ViewerSession* v) { out.push_back(v); });
    QStringList errors;
    sessions->dial("123456789", "", [&](const ApiError& e) { errors << e.text(); });
    ASSERT_TRUE(sessions->dialing());
    sessions->dial("987654321", "", [&](const ApiError& e) { errors << e.text(); });
    // The second dial is refused on the spot, before the gate opens, and its error handler runs
    // inside the call.
    EXPECT_EQ(errors, QStringList{"Вече набира."});
    gate.release();
    ASSERT_TRUE(wait_for([&] { return !out.empty(); }));
    EXPECT_FALSE(sessions->dialing());
    EXPECT_EQ(errors.size(), 1);
    EXPECT_EQ(out[0]->state(), SessionState::Waiting);
    EXPECT_EQ(out[0]->host_name(), QStringLiteral("Хост"));
    EXPECT_EQ(sessions->find(7), out[0]);
    // The refused dial never reached the service.
    EXPECT_EQ(service.http.count("POST", "/api/vurn/sessions"), 1);

    {
        std::lock_guard lock(service.mutex);
        // The gate is closed again after one release, so it is taken away or the next dial would
        // hang.
        service.dial_gate = nullptr;
        service.dial_answer = QJsonObject{{"session", QJsonObject{{"status", "pending"}}}};
    }
    sessions->dial("123456789", "", [&](const ApiError& e) { errors << e.text(); });
    // The answer is a success by its status but names no session, so it has to come back through
    // the error handler and leave the registry ready to dial again.
    ASSERT_TRUE(wait_for([&] { return errors.size() == 2; }));
    EXPECT_FALSE(sessions->dialing());
    EXPECT_EQ(out.size(), 1u) << "an answer without an id makes no session";
}

} // namespace
