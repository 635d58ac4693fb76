// Sessions across a bad network: the host and the viewer in network namespaces of their own whose
// only path to each other is one link with loss, delay and jitter, or cut for a while; the
// rendezvous service in a third namespace over clean links. The picture, typing and files are
// checked where they land, as in the other end-to-end tests. Needs root (CI runs as root);
// VURN_SKIP_NETNS=1 skips on purpose.

#include "host/private_x.h"
#include "session/e2e/headless_process.h"
#include "session/e2e/net_lab.h"
#include "session/e2e/programs.h"
#include "session/e2e/x_desk.h"

#include "support/rendezvous.h"
#include "support/test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using namespace std::chrono_literals;
using e2e::Headless;
using e2e::NetLab;
using testing_support::wait_for;

namespace {

// Shortened link deadlines that keep the program's order: silence < grace (5 s, 8 s).
constexpr int SILENCE_MS = 2000;
constexpr int GRACE_MS = 3200;

QByteArray sha256_of(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result().toHex();
}

// A file of random bytes; its SHA-256.
QByteArray random_file(const QString& path, qint64 size) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    QByteArray block(65536, Qt::Uninitialized);
    for (qint64 left = size; left > 0; left -= block.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()),
                                              block.size() / 4);
        f.write(block.constData(), std::min<qint64>(left, block.size()));
    }
    f.close();
    return sha256_of(path);
}

// Flat colour blocks: a screen whose every change is easy to see and whose pictures compress
// without loss of detail that the comparison would count.
QImage blocks(int w, int h, int seed) {
    QImage card(w, h, QImage::Format_RGB32);
    QPainter p(&card);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 2; ++j)
            p.fillRect(i * w / 8, j * h / 2, w / 8 + 1, h / 2 + 1,
                       QColor::fromHsv((i * 45 + j * 20 + seed * 50) % 360, 170, 90 + i * 18));
    return card;
}

bool final_file(const QJsonObject& e, const QString& name) {
    const QString state = e.value("state").toString();
    return e.value("name").toString() == name &&
           (state == QLatin1String("done") || state == QLatin1String("error") ||
            state == QLatin1String("rejected") || state == QLatin1String("cancelled"));
}

// Which of the relay's ways the service offers, and what one device may hold there.
struct RelaySetup {
    bool udp_only = false;
    int user_quota = 0;
};

class NetFaults : public e2e::Programs {
public:
    // Whether the service offers the lab's relay, with which secret, and whether the relay's
    // clock is an hour ahead, so that every credential the service hands out (valid 10 minutes)
    // has expired there.
    enum class Relay { None, Offered, ForgedSecret, Expired };

protected:
    // Call first in each test, with the link's shape.
    void make_lab(const NetLab::Shape& shape = {}, Relay relay = Relay::None,
                  const RelaySetup& setup = {}) {
        if (std::getenv("VURN_SKIP_NETNS"))
            GTEST_SKIP() << "VURN_SKIP_NETNS is set";
        lab = std::make_unique<NetLab>(shape);
        ASSERT_TRUE(lab->ok()) << lab->error();
        ASSERT_TRUE(x.ok()) << x.error();
        QStringList args;
        if (relay != Relay::None) {
            const QString secret = QStringLiteral("lab-relay-secret-0123456789");
            ASSERT_TRUE(
                lab->start_relay(secret, relay == Relay::Expired ? 3600 : 0, setup.user_quota))
                << lab->error();
            // With a relay each program also has its address towards the service, from which the
            // relay's UDP port is reached: libnice sends from a socket bound to its candidate's
            // interface, and the faulted link leads nowhere but to the other side.
            both_addresses = true;
            const QString file = tmp.filePath(QStringLiteral("turn-secret"));
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            // A service whose secret is not the relay's hands out credentials the relay refuses.
            f.write(
                (relay == Relay::ForgedSecret ? QStringLiteral("not-the-relay-secret-987") : secret)
                    .toUtf8());
            f.close();
            const QString at =
                QStringLiteral("%1:%2").arg(NetLab::relay_address()).arg(NetLab::RELAY_PORT);
            args << QStringLiteral("--turn") << QStringLiteral("turn:%1?transport=udp").arg(at);
            if (!setup.udp_only)
                args << QStringLiteral("--turn") << QStringLiteral("turn:%1?transport=tcp").arg(at)
                     << QStringLiteral("--turn")
                     << QStringLiteral("turns:%1:%2?transport=tcp")
                            .arg(NetLab::relay_address())
                            .arg(NetLab::RELAY_TLS_PORT);
            args << QStringLiteral("--turn-secret-file") << file;
        }
        service = std::make_unique<testing_support::Rendezvous>(
            QStringLiteral(VURN_RENDEZVOUS), args, lab->runner(NetLab::Side::Service),
            QStringLiteral("0.0.0.0"));
        ASSERT_TRUE(service->running()) << service->log().toStdString();
    }

    void TearDown() override {
        e2e::Programs::TearDown();
        if (HasFailure() && service)
            std::fprintf(stderr, "==== service ====\n%s\n", service->log().toUtf8().constData());
        if (HasFailure() && lab)
            std::fprintf(stderr, "==== relay ====\n%s\n", lab->relay_log().toUtf8().constData());
        service.reset();
        lab.reset();
    }

    QString base_url() const override { return {}; }
    QString host_display() const override { return x.display(); }
    Placement placement(bool is_host) const override {
        const NetLab::Side side = is_host ? NetLab::Side::Host : NetLab::Side::Viewer;
        QStringList args{QStringLiteral("--local-address"), NetLab::link_address(side)};
        if (both_addresses)
            args << QStringLiteral("--local-address") << NetLab::own_service_address(side);
        args << QStringLiteral("--silence-ms") << QString::number(SILENCE_MS)
             << QStringLiteral("--grace-ms") << QString::number(GRACE_MS)
             << QStringLiteral("--save-dir")
             << tmp.filePath(is_host ? QStringLiteral("got-host") : QStringLiteral("got-viewer"));
        return {
            lab->runner(side), args,
            QStringLiteral("http://%1:%2").arg(NetLab::service_address(side)).arg(service->port()),
            relay_off ? QStringList{QStringLiteral("QUORL_VURN_RELAY=0")} : QStringList{}};
    }

    // The viewer's picture matches the host's screen.
    void picture_matches(Headless& v) {
        const e2e::Difference d = settle(
            v, [&] { return e2e::grab_screen(x.display()); }, 60);
        EXPECT_LT(d.mean, 3.0) << v.log();
        EXPECT_LT(d.far_share, 0.01);
    }

    // Every message for typing `word`, in order.
    static void type(Headless& v, const QString& word) {
        for (const QJsonObject& m : e2e::typing(word))
            v.send(e2e::send(m));
    }

    // The last snapshot of the transfer of `name` on that side once it is final.
    static QJsonObject finished_file(Headless& p, const QString& name,
                                     std::chrono::seconds within) {
        const std::optional<QJsonObject> e = p.wait(
            "file", [&](auto& e) { return final_file(e, name); }, within);
        EXPECT_TRUE(e) << name.toStdString() << " never finished\n" << p.log();
        return e.value_or(QJsonObject{});
    }

    testing_support::PrivateX x{1280, 720};
    bool relay_off = false;      // both programs started with the relay turned off
    bool both_addresses = false; // the programs gather on their service link's address too
    std::unique_ptr<NetLab> lab;
    std::unique_ptr<testing_support::Rendezvous> service;
};

struct Fault {
    const char* name;
    NetLab::Shape shape;
    int loss;       // percent each way, for the whole session
    bool stun_lost; // from the first picture on, every STUN message is lost
    int hold_ms;    // the session runs this long under the fault before the checks begin
    int cut_ms;     // the link cut for this long while files and typing are on their way
    qint64 file_kb; // each way
    // The loss is there while the two connect too; otherwise it starts once they have.
    bool loss_while_connecting = true;
};

class Survived : public NetFaults, public testing::WithParamInterface<Fault> {};

// Through the fault the session stays up: the picture follows the screen, typed text arrives
// exactly once, files in both directions arrive whole, and a goodbye still goes through.
TEST_P(Survived, PictureInputAndFilesComeThrough) {
    const Fault& c = GetParam();
    make_lab(c.shape);
    if (IsSkipped() || HasFatalFailure())
        return;
    e2e::Desk desk(x.display());
    ASSERT_TRUE(desk.ok());
    desk.put(0, 0, blocks(1280, 720, 1));
    desk.sync();
    e2e::Recorder recorder(x.display(), QRect(800, 400, 400, 250));
    ASSERT_TRUE(recorder.error().isEmpty()) << recorder.error().toStdString();
    ASSERT_TRUE(wait_for([&] { return recorder.ready(); })) << "the window holds the focus";
    if (c.loss_while_connecting) {
        ASSERT_TRUE(lab->set_loss(c.loss)) << lab->error();
    }

    Headless& h = host({"--answer", "control"});
    Headless& v = viewer();
    both_active(h, v);
    ASSERT_TRUE(v.wait("frame", {}, 30s)) << v.log();
    if (!c.loss_while_connecting) {
        ASSERT_TRUE(lab->set_loss(c.loss)) << lab->error();
    }
    if (c.stun_lost) {
        ASSERT_TRUE(lab->drop_stun()) << lab->error();
    }
    wait_for([] { return false; }, std::chrono::milliseconds(c.hold_ms));
    ASSERT_TRUE(h.all("ended").empty()) << "ended under the fault\n" << h.log();
    ASSERT_TRUE(v.all("ended").empty()) << "ended under the fault\n" << v.log();
    picture_matches(v);

    const QString up = tmp.filePath(QStringLiteral("to-host.bin"));
    const QString down = tmp.filePath(QStringLiteral("to-viewer.bin"));
    const QByteArray up_sha = random_file(up, c.file_kb * 1024);
    const QByteArray down_sha = random_file(down, c.file_kb * 1024 + 777);
    v.send({{"cmd", "send_files"}, {"paths", QJsonArray{up}}});
    h.send({{"cmd", "send_files"}, {"paths", QJsonArray{down}}});
    for (Headless* p : {&v, &h}) {
        const std::optional<QJsonObject> queued = p->wait("send_files");
        ASSERT_TRUE(queued) << p->log();
        EXPECT_TRUE(queued->value("errors").toArray().isEmpty()) << p->log();
    }

    const QString word = QStringLiteral("Пакет 42");
    if (c.cut_ms > 0) {
        // Both files under way, then the cut; the typing waits in the link meanwhile.
        for (Headless* p : {&h, &v})
            ASSERT_TRUE(p->wait(
                "file",
                [](auto& e) {
                    return e.value("state").toString() == QLatin1String("receiving") &&
                           e.value("done").toDouble() > 0;
                },
                30s))
                << p->log();
        ASSERT_TRUE(lab->cut()) << lab->error();
        type(v, word);
        desk.fill(100, 100, 300, 200, 0xd02060);
        desk.sync();
        wait_for([] { return false; }, std::chrono::milliseconds(c.cut_ms));
        ASSERT_TRUE(lab->mend()) << lab->error();
    } else {
        type(v, word);
        desk.fill(100, 100, 300, 200, 0xd02060);
        desk.sync();
    }
    EXPECT_TRUE(wait_for([&] { return recorder.pressed_text().size() >= word.size(); }, 30s))
        << recorder.pressed_text().toStdString();
    picture_matches(v);

    // Each side's own transfer and the one it received, checked by content.
    const auto arrived = [&](Headless& sender, Headless& receiver, const QString& source,
                             const QByteArray& sha) {
        const QString name = QFileInfo(source).fileName();
        const QJsonObject sent = finished_file(sender, name, 90s);
        const QJsonObject got = finished_file(receiver, name, 10s);
        EXPECT_EQ(sent.value("state").toString(), QStringLiteral("done")) << sender.log();
        EXPECT_EQ(got.value("state").toString(), QStringLiteral("done")) << receiver.log();
        EXPECT_EQ(sha256_of(got.value("path").toString()), sha)
            << got.value("path").toString().toStdString();
    };
    arrived(v, h, up, up_sha);
    arrived(h, v, down, down_sha);

    // Long after it arrived, each key was pressed once. (A release that the network holds back
    // past the server's repeat delay lets the server repeat the key meanwhile: its own repeats
    // are not the program's input and are left out here.)
    EXPECT_EQ(recorder.pressed_text(), word) << recorder.text().toStdString();
    EXPECT_TRUE(wait_for([&] { return x.keys_down() == 0; })) << "no key left held";
    EXPECT_TRUE(h.all("ended").empty()) << h.log();
    EXPECT_TRUE(v.all("ended").empty()) << v.log();

    v.send({{"cmd", "end"}});
    ASSERT_TRUE(h.wait("ended", {}, 20s)) << h.log();
    ASSERT_TRUE(v.wait("ended", {}, 20s)) << v.log();
    EXPECT_EQ(e2e::end_reason(h), QStringLiteral("closed_by_viewer"));
    EXPECT_EQ(e2e::end_reason(v), QStringLiteral("closed_by_viewer"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Survived,
    testing::Values(Fault{"loss_5_percent", {}, 5, false, 5000, 0, 1024},
                    // The loss starts once the two have connected: a longer session, larger
                    // files.
                    Fault{"loss_20_percent", {}, 20, false, 5000, 0, 512, false},
                    // The same loss from the start: ICE's checks, the DTLS and SCTP
                    // handshakes and the first picture all go through it.
                    Fault{"loss_20_percent_while_connecting", {}, 20, false, 2000, 0, 64, true},
                    Fault{"round_trip_100ms_with_jitter", {50, 10, 0}, 0, false, 0, 0, 1024},
                    // ICE's checks lost for longer than one unanswered check may last, while
                    // the data itself flows.
                    Fault{"stun_lost", {}, 0, true, 15000, 0, 1024},
                    // Slow enough that the files are still on their way when the cut comes.
                    Fault{"cut_1s", {0, 0, 1'000'000}, 0, false, 0, 1000, 3072}),
    [](const auto& info) { return std::string(info.param.name); });

// A cut longer than the silence and the grace together: both sides end "failed" once the grace
// has run out, files on their way end with "connection_lost" and leave nothing behind, and
// nothing typed during the cut arrives.
TEST_F(NetFaults, LongCutFailsBothSidesWithinTheGrace) {
    make_lab({0, 0, 1'000'000});
    if (IsSkipped() || HasFatalFailure())
        return;
    e2e::Recorder recorder(x.display(), QRect(800, 400, 400, 250));
    ASSERT_TRUE(wait_for([&] { return recorder.ready(); })) << "the window holds the focus";
    Headless& h = host({"--answer", "control"});
    Headless& v = viewer();
    both_active(h, v);
    ASSERT_TRUE(v.wait("frame", {}, 30s)) << v.log();
    const QString before = QStringLiteral("до");
    type(v, before);
    ASSERT_TRUE(wait_for([&] { return recorder.pressed_text() == before; }, 20s))
        << recorder.text().toStdString();

    const QString up = tmp.filePath(QStringLiteral("big.bin"));
    ASSERT_FALSE(random_file(up, 8 * 1024 * 1024).isEmpty());
    v.send({{"cmd", "send_files"}, {"paths", QJsonArray{up}}});
    ASSERT_TRUE(h.wait(
        "file",
        [](auto& e) {
            return e.value("state").toString() == QLatin1String("receiving") &&
                   e.value("done").toDouble() > 0;
        },
        30s))
        << h.log();
    ASSERT_TRUE(lab->cut()) << lab->error();
    const double cut_at = e2e::monotonic_ms();
    type(v, QStringLiteral("след"));

    for (Headless* p : {&h, &v}) {
        const std::optional<QJsonObject> ended = p->wait("ended", {}, 20s);
        ASSERT_TRUE(ended) << p->log();
        EXPECT_EQ(ended->value("reason").toString(), QStringLiteral("failed")) << p->log();
        // Not before the grace, and not much after silence and grace.
        const double after = ended->value("t_ms").toDouble() - cut_at;
        EXPECT_GE(after, GRACE_MS) << p->log();
        EXPECT_LE(after, SILENCE_MS + GRACE_MS + 3000) << p->log();
    }
    for (Headless* p : {&v, &h}) {
        const QJsonObject last = finished_file(*p, QStringLiteral("big.bin"), 10s);
        EXPECT_EQ(last.value("state").toString(), QStringLiteral("error")) << p->log();
        EXPECT_EQ(last.value("reason").toString(), QStringLiteral("connection_lost")) << p->log();
    }
    EXPECT_TRUE(QDir(tmp.filePath(QStringLiteral("got-host")))
                    .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)
                    .isEmpty())
        << "the partial file is gone";
    ASSERT_TRUE(lab->mend()) << lab->error();
    wait_for([] { return false; }, 1500ms); // whatever was still in flight would land now
    EXPECT_EQ(recorder.pressed_text(), before) << recorder.text().toStdString();
    EXPECT_TRUE(wait_for([&] { return x.keys_down() == 0; })) << "no key left held";
}

// A path that never forms: both sides give up with "no_route" before their deadlines would
// call it a timeout, and neither ever became active.
TEST_F(NetFaults, PathThatNeverFormsEndsWithNoRoute) {
    make_lab();
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(lab->cut()) << lab->error();
    Headless& h = host({"--answer", "control"});
    Headless& v = viewer();
    for (Headless* p : {&v, &h}) {
        ASSERT_TRUE(p->wait("ended", {}, 60s)) << p->log();
        EXPECT_EQ(e2e::end_reason(*p), QStringLiteral("no_route")) << p->log();
        EXPECT_FALSE(e2e::states(*p).contains("active"));
        EXPECT_FALSE(e2e::states(*p).contains("auth"));
    }
}

// Whether the session that became active on that side goes through the relay.
bool active_through_relay(Headless& p) {
    for (const QJsonObject& e : p.all("state"))
        if (e.value("state").toString() == QLatin1String("active"))
            return e.value("relayed").toBool();
    return false;
}

struct RelayCase {
    const char* name;
    bool (NetLab::*fault)(); // what keeps the direct path (and some of the relay's ways) shut
    qint64 file_mb;          // viewer to host
};

class ThroughRelay : public NetFaults, public testing::WithParamInterface<RelayCase> {};

// No direct path, but the service offers a relay: the session becomes active through a relayed
// pair, the picture follows the screen, typing arrives once, a large file arrives whole.
TEST_P(ThroughRelay, PictureInputAndAFileCrossTheRelay) {
    const RelayCase& c = GetParam();
    make_lab({}, Relay::Offered);
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(((*lab).*c.fault)()) << lab->error();
    e2e::Desk desk(x.display());
    ASSERT_TRUE(desk.ok());
    desk.put(0, 0, blocks(1280, 720, 2));
    desk.sync();
    e2e::Recorder recorder(x.display(), QRect(800, 400, 400, 250));
    ASSERT_TRUE(recorder.error().isEmpty()) << recorder.error().toStdString();
    ASSERT_TRUE(wait_for([&] { return recorder.ready(); })) << "the window holds the focus";

    Headless& h = host({"--answer", "control"});
    Headless& v = viewer();
    both_active(h, v);
    EXPECT_TRUE(active_through_relay(v)) << v.log();
    EXPECT_TRUE(active_through_relay(h)) << h.log();
    EXPECT_TRUE(lab->relay_log().contains(QLatin1String("ALLOCATE processed, success")));
    ASSERT_TRUE(v.wait("frame", {}, 30s)) << v.log();
    picture_matches(v);

    const QString up = tmp.filePath(QStringLiteral("relayed.bin"));
    const QByteArray up_sha = random_file(up, c.file_mb * 1024 * 1024 + 333);
    v.send({{"cmd", "send_files"}, {"paths", QJsonArray{up}}});
    const std::optional<QJsonObject> queued = v.wait("send_files");
    ASSERT_TRUE(queued) << v.log();
    EXPECT_TRUE(queued->value("errors").toArray().isEmpty()) << v.log();

    const QString word = QStringLiteral("Реле 7");
    type(v, word);
    desk.fill(200, 150, 300, 200, 0x20a060);
    desk.sync();
    EXPECT_TRUE(wait_for([&] { return recorder.pressed_text().size() >= word.size(); }, 30s))
        << recorder.pressed_text().toStdString();
    picture_matches(v);

    const QJsonObject sent = finished_file(v, QStringLiteral("relayed.bin"), 240s);
    const QJsonObject got = finished_file(h, QStringLiteral("relayed.bin"), 10s);
    EXPECT_EQ(sent.value("state").toString(), QStringLiteral("done")) << v.log();
    EXPECT_EQ(got.value("state").toString(), QStringLiteral("done")) << h.log();
    EXPECT_EQ(sha256_of(got.value("path").toString()), up_sha);
    EXPECT_EQ(recorder.pressed_text(), word) << recorder.text().toStdString();
    EXPECT_TRUE(wait_for([&] { return x.keys_down() == 0; })) << "no key left held";

    v.send({{"cmd", "end"}});
    ASSERT_TRUE(h.wait("ended", {}, 20s)) << h.log();
    ASSERT_TRUE(v.wait("ended", {}, 20s)) << v.log();
    EXPECT_EQ(e2e::end_reason(h), QStringLiteral("closed_by_viewer"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThroughRelay,
    testing::Values(RelayCase{"udp_lost_between_them", &NetLab::drop_udp, 50},
                    RelayCase{"only_the_relays_tcp_port", &NetLab::drop_all_udp, 50},
                    RelayCase{"only_tls_to_the_relay", &NetLab::only_relay_tls, 50}),
    [](const auto& info) { return std::string(info.param.name); });

// With a relay offered and the direct path open, ICE takes the direct pair: the relay carries
// nothing.
TEST_F(NetFaults, ADirectPathWinsOverTheRelay) {
    make_lab({}, Relay::Offered);
    if (IsSkipped() || HasFatalFailure())
        return;
    Headless& h = host({"--answer", "control"});
    Headless& v = viewer();
    both_active(h, v);
    EXPECT_FALSE(active_through_relay(v)) << v.log();
    EXPECT_FALSE(active_through_relay(h)) << h.log();
    ASSERT_TRUE(v.wait("frame", {}, 30s)) << v.log();
}

// A child process of one test, ended (by its own id) with it.
struct Child {
    QProcess process;
    ~Child() {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(2000);
    }
};

struct WindowCase {
    const char* name;
    bool (NetLab::*fault)(); // null: the direct path is open
    bool relayed;
};

class ViewerWindowStatus : public NetFaults, public testing::WithParamInterface<WindowCase> {};

// The real program dials from the viewer's namespace and its viewer window, read over the
// accessibility bus as a screen reader reads it, tells in its status line that the picture goes
// through the relay, and says nothing of it when the session is direct.
TEST_P(ViewerWindowStatus, SaysWhetherThePictureGoesThroughTheRelay) {
    const WindowCase& c = GetParam();
    make_lab({}, Relay::Offered);
    if (IsSkipped() || HasFatalFailure())
        return;
    if (c.fault) {
        ASSERT_TRUE(((*lab).*c.fault)()) << lab->error();
    }
    Headless& h = host({"--answer", "control"});
    ASSERT_FALSE(code.isEmpty()) << h.log();

    // The viewer's computer: a screen, a session bus with the accessibility bus, settings in
    // Bulgarian, its own data and temporary folders. Both buses listen on paths, which the
    // namespace's program reaches as well.
    testing_support::PrivateX screen(1280, 800);
    ASSERT_TRUE(screen.ok()) << screen.error();
    const QDir home(tmp.filePath(QStringLiteral("viewer-app")));
    ASSERT_TRUE(home.mkpath(QStringLiteral("Quorl")) && home.mkpath(QStringLiteral("runtime")));
    QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    {
        QFile conf(home.filePath(QStringLiteral("Quorl/QuorlVurn.conf")));
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
        conf.write("[General]\nlang=bg\n");
    }
    Child bus;
    bus.process.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"),
                       QStringLiteral("--print-address=1")});
    ASSERT_TRUE(bus.process.waitForStarted(10000));
    QString address;
    ASSERT_TRUE(wait_for([&] {
        bus.process.waitForReadyRead(50);
        address += QString::fromUtf8(bus.process.readAllStandardOutput());
        return address.contains(QLatin1Char('\n'));
    }));
    ASSERT_TRUE(address.startsWith(QLatin1String("unix:path="))) << address.toStdString();
    QProcessEnvironment bus_env = QProcessEnvironment::systemEnvironment();
    bus_env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address.trimmed());
    bus_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
    bus_env.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
    bus_env.remove(QStringLiteral("NO_AT_BRIDGE"));
    Child a11y;
    a11y.process.setProcessEnvironment(bus_env);
    a11y.process.start(QStringLiteral("/usr/libexec/at-spi-bus-launcher"),
                       {QStringLiteral("--launch-immediately")});
    ASSERT_TRUE(a11y.process.waitForStarted(10000)) << "at-spi2-core is not installed";

    const Placement at = placement(false);
    QProcessEnvironment env = e2e::client_env(at.base_url, screen.display());
    for (const QString& name :
         {QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("XDG_RUNTIME_DIR")})
        env.insert(name, bus_env.value(name));
    env.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
    env.remove(QStringLiteral("NO_AT_BRIDGE"));
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
    env.insert(QStringLiteral("TMPDIR"), home.path()); // its single-copy channel
    Child program;
    program.process.setProcessEnvironment(env);
    program.process.setProcessChannelMode(QProcess::MergedChannels);
    QStringList line = at.runner;
    line << QStringLiteral(VURN_BINARY) << QStringLiteral("--connect") << code;
    program.process.start(line.takeFirst(), line);
    ASSERT_TRUE(program.process.waitForStarted(10000));

    QProcess reader;
    reader.setProcessEnvironment(bus_env);
    reader.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(VURN_STATUS_SCRIPT), QString::number(program.process.processId()),
                  QStringLiteral("Свързан с"), QStringLiteral("60")});
    ASSERT_TRUE(reader.waitForStarted(10000));
    ASSERT_TRUE(reader.waitForFinished(90000));
    const QString status = QString::fromUtf8(reader.readAllStandardOutput()).trimmed();
    const std::string why = reader.readAllStandardError().toStdString() + "\n" +
                            program.process.readAll().toStdString();
    EXPECT_EQ(reader.exitCode(), 0) << why;
    EXPECT_TRUE(status.startsWith(QStringLiteral("Свързан с"))) << status.toStdString() << why;
    EXPECT_EQ(status.contains(QStringLiteral("през посредник")), c.relayed) << status.toStdString();
    ASSERT_TRUE(h.wait(
        "state", [](auto& e) { return e2e::is_state(e, "active"); }, 10s))
        << h.log();
    EXPECT_EQ(active_through_relay(h), c.relayed) << h.log();

    // Asked by the system to end, the program says goodbye before it goes.
    program.process.terminate();
    EXPECT_TRUE(program.process.waitForFinished(20000));
    ASSERT_TRUE(h.wait("ended", {}, 20s)) << h.log();
    EXPECT_EQ(e2e::end_reason(h), QStringLiteral("closed"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ViewerWindowStatus,
                         testing::Values(WindowCase{"through_the_relay", &NetLab::drop_udp, true},
                                         WindowCase{"direct", nullptr, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A session's relay allocations go when it ends, as the relay sees it. The relay lets each device
// hold one, so the next relayed session gets its own only if the first's was released; one left
// to expire would make the relay refuse it (486) and the session end "no_route".
TEST_F(NetFaults, ASessionsRelayAllocationsGoWhenItEnds) {
    make_lab({}, Relay::Offered, {.udp_only = true, .user_quota = 1});
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(lab->drop_udp()) << lab->error();
    Headless& h = host({"--answer", "control"});
    Headless& v = viewer({"--dial-on-command"});
    ASSERT_TRUE(v.wait("online", {}, 30s)) << v.log();
    for (int round = 1; round <= 2; ++round) {
        const size_t from = v.events().size();
        const size_t host_from = h.events().size();
        v.send({{"cmd", "dial"}});
        const std::optional<QJsonObject> active = v.wait(
            "state", [](auto& e) { return e2e::is_state(e, "active"); }, 40s, from);
        ASSERT_TRUE(active) << "session " << round << "\n"
                            << v.log() << lab->relay_log().toStdString();
        EXPECT_TRUE(active->value("relayed").toBool()) << "session " << round;
        ASSERT_TRUE(v.wait("frame", {}, 30s, from)) << v.log();
        v.send({{"cmd", "end"}});
        ASSERT_TRUE(v.wait("ended", {}, 20s, from)) << v.log();
        ASSERT_TRUE(h.wait("ended", {}, 20s, host_from)) << h.log();
        // Both devices' allocations are deleted within seconds, not at the end of their ten
        // minutes (coturn deletes one on its next second's round once told lifetime 0).
        EXPECT_TRUE(wait_for(
            [&] { return lab->relay_log().count(QLatin1String("delete: realm=")) >= 2 * round; },
            10s))
            << "session " << round << "'s allocations are still there\n"
            << lab->relay_log().toStdString();
    }
    EXPECT_FALSE(lab->relay_log().contains(QLatin1String("error 486")));
}

struct NoPathCase {
    const char* name;
    NetFaults::Relay relay;
    bool relay_off;          // the programs' own switch
    bool (NetLab::*fault)(); // what keeps the direct path shut
};

class NoRelayPath : public NetFaults, public testing::WithParamInterface<NoPathCase> {};

// UDP lost between the two and no relay that takes them: "no_route", as before relays existed.
TEST_P(NoRelayPath, EndsWithNoRoute) {
    make_lab({}, GetParam().relay);
    if (IsSkipped() || HasFatalFailure())
        return;
    relay_off = GetParam().relay_off;
    ASSERT_TRUE(((*lab).*GetParam().fault)()) << lab->error();
    Headless& h = host({"--answer", "control"});
    Headless& v = viewer();
    for (Headless* p : {&v, &h}) {
        ASSERT_TRUE(p->wait("ended", {}, 60s)) << p->log();
        EXPECT_EQ(e2e::end_reason(*p), QStringLiteral("no_route")) << p->log();
        EXPECT_FALSE(e2e::states(*p).contains("active"));
    }
    const QString log = lab->relay_log();
    if (GetParam().relay == Relay::ForgedSecret || GetParam().relay == Relay::Expired) {
        EXPECT_TRUE(log.contains(QLatin1String("error 401")) &&
                    !log.contains(QLatin1String("ALLOCATE processed, success")))
            << "the relay was asked and said no\n"
            << log.toStdString();
    }
    if (GetParam().relay_off) {
        EXPECT_FALSE(log.contains(QLatin1String("incoming packet"))) << "the relay was never asked";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoRelayPath,
    testing::Values(NoPathCase{"no_relay_offered", NetFaults::Relay::None, false,
                               &NetLab::drop_udp},
                    NoPathCase{"relay_refuses_a_forged_credential", NetFaults::Relay::ForgedSecret,
                               false, &NetLab::drop_udp},
                    NoPathCase{"all_udp_lost_and_a_forged_credential",
                               NetFaults::Relay::ForgedSecret, false, &NetLab::drop_all_udp},
                    NoPathCase{"all_udp_lost_and_an_expired_credential", NetFaults::Relay::Expired,
                               false, &NetLab::drop_all_udp},
                    NoPathCase{"relay_turned_off_in_the_programs", NetFaults::Relay::Offered, true,
                               &NetLab::drop_udp}),
    [](const auto& info) { return std::string(info.param.name); });

struct CheckCase {
    const char* name;
    NetFaults::Relay relay;
    const char* says;    // in the program's own language
    const char* says_en; // in the English table, which the test machine's locale may pick
};

class CheckRelay : public NetFaults, public testing::WithParamInterface<CheckCase> {};

// "--check-network" on a computer with a code asks the service for a relay credential and tells
// whether the relay answers it.
TEST_P(CheckRelay, CheckNetworkTellsWhetherTheRelayAnswers) {
    make_lab({}, GetParam().relay);
    if (IsSkipped() || HasFatalFailure())
        return;
    Headless& h = host();
    ASSERT_FALSE(code.isEmpty()) << h.log();
    // The same computer as the host: its settings, its stored token, its service.
    const Placement at = placement(true);
    QProcessEnvironment env = e2e::client_env(at.base_url, QString());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), tmp.filePath(QStringLiteral("host")));
    QProcess check;
    check.setProcessEnvironment(env);
    check.setProcessChannelMode(QProcess::MergedChannels);
    QStringList line = at.runner;
    line << QStringLiteral(VURN_BINARY) << QStringLiteral("--check-network");
    check.start(line.takeFirst(), line);
    ASSERT_TRUE(check.waitForFinished(60000));
    const QString out = QString::fromUtf8(check.readAll());
    EXPECT_TRUE(out.contains(QString::fromUtf8(GetParam().says)) ||
                out.contains(QString::fromUtf8(GetParam().says_en)))
        << out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckRelay,
                         testing::Values(CheckCase{"relay_answers", NetFaults::Relay::Offered,
                                                   "Посредникът на услугата отговаря",
                                                   "The service's relay answers"},
                                         CheckCase{"relay_refuses", NetFaults::Relay::ForgedSecret,
                                                   "Посредникът на услугата не отговаря",
                                                   "The service's relay does not answer"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
