// Two file engines joined by two real peer connections on loopback.

#include "session/peer_file_channel.h"

#include "app/aio.h"
#include "app/appenv.h"
#include "link/peer.h"
#include "link/testing.h"
#include "transfer/file_link.h"

#include "support/loopback_peers.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::loopback;
using testing_support::wait_for;

namespace {

// Runs two file engines in one process, each over its own real peer connection, and checks what
// reaches the disk. SetUp passes the offer and answer between the peers by hand and returns once
// both engines are ready. From then on each engine's change signals overwrite the latest snapshot
// per transfer id in its Side, and the tests poll those snapshots instead of calling into the
// engine. TearDown releases links, channels and peers in that order, since each is built on the
// next.
const auto* const no_stun = testing::AddGlobalTestEnvironment(new testing_support::NoStun);

// The same size and seed give the same bytes on every run, so a failure can be repeated. Each byte
// is the low 8 bits of one generated number.
QByteArray random_bytes(qsizetype size, quint32 seed) {
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = static_cast<char>(random.generate() & 0xff);
    return data;
}

struct Side {
    std::unique_ptr<rtc::Peer> peer;
    std::shared_ptr<PeerFileChannel> channel;
    std::unique_ptr<files::FileLink> link;
    std::map<qint64, QJsonObject> last;
    QString folder;

    // An id with no snapshot yet gives an empty string, which ended() counts as not ended, so a
    // test can start waiting before the first signal comes.
    QString state(qint64 id) const {
        const auto it = last.find(id);
        return it == last.end() ? QString() : it->second.value("state").toString();
    }
    bool ended(qint64 id) const {
        const QString s = state(id);
        return s == "done" || s == "rejected" || s == "cancelled" || s == "error";
    }
};

class FilesOverPeer : public testing::Test {
protected:
    void SetUp() override {
        for (Side* s : {&viewer, &host}) {
            s->peer = std::make_unique<rtc::Peer>(QJsonArray{}, loopback());
            s->channel = std::make_shared<PeerFileChannel>(*s->peer);
        }
        viewer.folder = tmp.filePath("viewer");
        host.folder = tmp.filePath("host");
        start(viewer, "viewer");
        start(host, "host");

        std::optional<QJsonObject> offer, answer;
        QObject::connect(viewer.peer.get(), &rtc::Peer::local_description, viewer.peer.get(),
                         [&](const QJsonObject& d) { offer = d; });
        QObject::connect(host.peer.get(), &rtc::Peer::local_description, host.peer.get(),
                         [&](const QJsonObject& d) { answer = d; });
        int connected = 0;
        for (Side* s : {&viewer, &host})
            QObject::connect(s->peer.get(), &rtc::Peer::connected, s->peer.get(),
                             [&] { ++connected; });
        viewer.peer->create_offer();
        ASSERT_TRUE(wait_for([&] { return offer.has_value(); }));
        host.peer->accept_offer(*offer);
        ASSERT_TRUE(wait_for([&] { return answer.has_value(); }));
        viewer.peer->accept_answer(*answer);
        // Being connected is not enough to send files: both engines must report ready too.
        ASSERT_TRUE(wait_for(
            [&] { return connected == 2 && viewer.link->ready() && host.link->ready(); }, 30s));
    }

    void start(Side& side, const char* role) {
        ASSERT_TRUE(QDir().mkpath(side.folder));
        files::FileLinkOptions options;
        options.save_dir = [folder = side.folder] { return folder; };
        side.link =
            std::make_unique<files::FileLink>(side.channel, QString::fromLatin1(role), options);
        files::FileLink* link = side.link.get();
        // Only the newest snapshot per id is kept, so a state that passes between two polls can go
        // unseen.
        QObject::connect(link, &files::FileLink::changed, link, [&side](const QJsonObject& s) {
            side.last[s.value("id").toInteger()] = s;
        });
        // Each incoming offer is accepted at once, so no transfer waits for a person to decide.
        QObject::connect(link, &files::FileLink::offer_in, link,
                         [link](const QJsonObject& o) { link->accept(o.value("id").toInteger()); });
        if (QLatin1String(role) == QLatin1String("viewer"))
            link->set_enabled(true, true);
        else
            link->set_enabled(true);
    }

    void TearDown() override {
        // The session's order: the engine ends before the peer.
        for (Side* s : {&viewer, &host})
            s->link.reset();
        aio::call([] {}).waitForFinished();
        for (Side* s : {&viewer, &host}) {
            s->channel.reset();
            s->peer.reset();
        }
        // The count is polled rather than read once, as connections may still be closing after the
        // peers are released.
        EXPECT_TRUE(wait_for([] {
            return aio::call([] { return rtc::live_connections(); }).result() == 0;
        })) << "nothing outlives the peers";
    }

    // The file is closed, and so flushed, when the function returns; the engine is then given a
    // path whose content is complete.
    QString source(const QString& name, const QByteArray& data) {
        const QString path = tmp.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
        return path;
    }

    // Declared before the sides and so destroyed after them: the folders outlast whatever still
    // uses them.
    QTemporaryDir tmp;
    Side viewer, host;
};

TEST_F(FilesOverPeer, FilesCrossTheRealLinkWholeInBothDirections) {
    // The sizes, 3145745 and 716803 bytes, are not whole KiB, so each file ends in an uneven
    // piece. Different seeds keep the two contents apart.
    const QByteArray up = random_bytes(3 * 1024 * 1024 + 17, 1);
    const QByteArray down = random_bytes(700 * 1024 + 3, 2);
    EXPECT_TRUE(viewer.link->send_files({source("up.bin", up)}).isEmpty());
    EXPECT_TRUE(host.link->send_files({source("down.bin", down)}).isEmpty());
    ASSERT_TRUE(wait_for(
        [&] { return viewer.ended(1) && host.ended(1) && viewer.ended(2) && host.ended(2); }, 60s))
        << viewer.state(1).toStdString() << " " << host.state(2).toStdString();
    // ended() is also true for rejected, cancelled and error, so success needs its own check. Id 1
    // is the viewer's file and id 2 the host's, each known by the same id on both sides.
    EXPECT_EQ(host.state(1), QStringLiteral("done"));
    EXPECT_EQ(viewer.state(2), QStringLiteral("done"));
    QFile got_up(host.folder + "/up.bin");
    QFile got_down(viewer.folder + "/down.bin");
    ASSERT_TRUE(got_up.open(QIODevice::ReadOnly) && got_down.open(QIODevice::ReadOnly));
    EXPECT_TRUE(got_up.readAll() == up);
    EXPECT_TRUE(got_down.readAll() == down);
}

TEST_F(FilesOverPeer, PeerClosingMidTransferEndsItAndLeavesNoPartialFile) {
    // 40 MiB keeps the transfer going long enough for the poll to see "receiving" and for the
    // close to land in the middle.
    const QByteArray data = random_bytes(40 * 1024 * 1024, 3);
    EXPECT_TRUE(viewer.link->send_files({source("big.bin", data)}).isEmpty());
    ASSERT_TRUE(wait_for([&] { return host.state(1) == QStringLiteral("receiving"); }, 30s));
    host.peer->close(QStringLiteral("closed_by_host"));
    ASSERT_TRUE(wait_for([&] { return viewer.ended(1) && host.ended(1); }, 30s));
    EXPECT_EQ(viewer.state(1), QStringLiteral("error"));
    EXPECT_EQ(host.state(1), QStringLiteral("error"));
    EXPECT_EQ(viewer.last[1].value("reason").toString(), QStringLiteral("connection_lost"));
    // Hidden files are listed too, so a partial file kept under a dot name would also fail the
    // check.
    EXPECT_TRUE(QDir(host.folder).entryList(QDir::Files | QDir::Hidden).isEmpty())
        << QDir(host.folder).entryList(QDir::Files | QDir::Hidden).join(' ').toStdString();
}

} // namespace
