// Two file engines joined by the in-process channel pair, or one engine and a hand-driven peer,
// on real files in temporary folders.

#include "transfer/file_link.h"

#include "app/aio.h"
#include "app/i18n.h"
#include "link/protocol.h"
#include "support/test_support.h"
#include "transfer/channel_pair.h"
#include "transfer/naming.h"

#include "records.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

namespace {

using files::ChannelEnd;
using files::FileLink;
using testing_support::wait_for;
using namespace std::chrono_literals;

// Makes size / 4 + 1 words and copies only the first `size` bytes, so the buffer is long enough
// for each size: 5 bytes need two words (8 bytes), and 0 still has one word to point at. The same
// seed gives the same bytes, so a failing comparison can be repeated.
QByteArray random_bytes(qint64 size, quint32 seed) {
    std::vector<quint32> words(static_cast<size_t>(size / 4 + 1));
    QRandomGenerator(seed).fillRange(words.data(), static_cast<qsizetype>(words.size()));
    return QByteArray(reinterpret_cast<const char*>(words.data()), size);
}

// Opening with WriteOnly truncates, so a second call on a path can also make the file shorter. The
// file is closed, and its data flushed, when the function returns. A failed ASSERT here leaves
// just this helper: the failure is recorded, but the calling test goes on.
void write_file(const QString& path, const QByteArray& data) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(data), data.size());
}

// An unreadable path gives the text "<missing>" and not an empty array, so a file that was never
// saved can't pass for one that was saved with no bytes.
QByteArray read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The partial files looked for here have names that start with a dot, so QDir::Hidden is needed.
// Without it the list would come back empty whatever the folder held, and the checks for leftovers
// would prove nothing.
QStringList partial_files(const QString& folder) {
    return QDir(folder).entryList({"*.vurn-part"}, QDir::Files | QDir::Hidden);
}

QString sha256_hex(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// Runs `fn` on the network thread and waits for it.
void on_aio(std::function<void()> fn) {
    // Since the caller blocks until `fn` has run, `fn` may capture the caller's locals by
    // reference. The tests also pass an empty function, as a barrier for work already queued on
    // the network thread.
    aio::call(std::move(fn)).waitForFinished();
}

// Seeds for the fuzz target of the file channel (VURN_RECORD_CORPUS): everything an engine
// receives, in one conversation per engine. Passes the channel through when recording is off.
class RecordingChannel : public files::FileChannel {
public:
    RecordingChannel(std::shared_ptr<files::FileChannel> inner, bool viewer)
        : m_inner(std::move(inner)),
          m_conversation(std::make_shared<fuzzing::Conversation>("file", viewer ? "\1" : "\0")) {}
    bool file_ready() const override { return m_inner->file_ready(); }
    bool send_file_raw(const QString& text) override { return m_inner->send_file_raw(text); }
    bool send_file_raw(const QByteArray& data) override { return m_inner->send_file_raw(data); }
    qint64 file_buffered() const override { return m_inner->file_buffered(); }
    qint64 buffered() const override { return m_inner->buffered(); }
    void set_buffered_low(qint64 bytes) override { m_inner->set_buffered_low(bytes); }
    // Wraps only the callbacks that are set, so an empty handler reaches the inner channel still
    // empty and clearing a handler keeps its meaning. The remaining callback, `drained`, passes
    // through as it came.
    void set_file_handler(files::FileHandler handler) override {
        // The capture copies the old callback before the assignment replaces it. Reading
        // handler.text inside the body instead would make the wrapper call itself.
        if (handler.text)
            handler.text = [c = m_conversation, text = handler.text](const QString& t) {
                // The text is noted before the engine handles it, so the conversation keeps the
                // order of arrival even when handling one message brings on another.
                c->add(false, t.toStdString());
                text(t);
            };
        if (handler.binary)
            handler.binary = [c = m_conversation, binary = handler.binary](const QByteArray& d) {
                // The first bytes of a chunk are enough to stand for it in a seed.
                c->add(true, d.left(512).toStdString());
                binary(d);
            };
        m_inner->set_file_handler(std::move(handler));
    }

private:
    std::shared_ptr<files::FileChannel> m_inner;
    // Shared with the two wrapped callbacks, which keep it alive for as long as the inner channel
    // holds them, even if this wrapper is gone by then.
    std::shared_ptr<fuzzing::Conversation> m_conversation;
};

// With recording off the caller gets back the very channel it passed in, so ordinary runs test the
// engine with nothing in between.
std::shared_ptr<files::FileChannel> recorded(std::shared_ptr<files::FileChannel> channel,
                                             bool viewer) {
    if (!fuzzing::recording())
        return channel;
    return std::make_shared<RecordingChannel>(std::move(channel), viewer);
}

// What one engine reported, and its engine.
struct Side {
    // Members are destroyed in reverse order, so left to itself the engine would outlive the lists
    // its slots write to. The fixture and the tests therefore reset it by hand while the rest of
    // the Side is still whole.
    std::unique_ptr<FileLink> link;
    // Snapshots of every transfer in one list, in the order they were reported. The helpers below
    // pick out one id.
    std::vector<QJsonObject> snaps;
    std::vector<QJsonObject> offers;
    int requested = 0;
    int request_declined = 0;
    bool auto_accept = false;

    // Searches from the back, so the newest snapshot with this id wins. An id that was never
    // reported gives an empty object: its state and reason read as empty text and ended() is
    // false, so waiting on an id before its first snapshot is fine.
    QJsonObject last(qint64 id) const {
        for (auto it = snaps.rbegin(); it != snaps.rend(); ++it) {
            if (it->value("id").toInteger() == id)
                return *it;
        }
        return {};
    }
    QString state(qint64 id) const { return last(id).value("state").toString(); }
    QString reason(qint64 id) const { return last(id).value("reason").toString(); }
    // Repeats that follow one another become one entry, which makes the result independent of how
    // many progress snapshots came: queued, offered, sending, sending, done gives four entries. A
    // state left and entered again would be listed twice, so a step backwards still shows.
    QStringList states(qint64 id) const {
        QStringList out;
        for (const QJsonObject& s : snaps) {
            const QString st = s.value("state").toString();
            if (s.value("id").toInteger() == id && (out.isEmpty() || out.back() != st))
                out << st;
        }
        return out;
    }
    // These four are the states the tests treat as final. The others seen here (queued, offered,
    // sending, receiving, verifying) mean that the transfer is still under way.
    bool ended(qint64 id) const {
        const QString s = state(id);
        return s == "done" || s == "rejected" || s == "cancelled" || s == "error";
    }
};

// The slots hold `side` by reference, so it must stay at the same address and outlive the engine.
// Passing the engine as the context object drops the connections when it is destroyed and runs the
// slots on the thread it belongs to. Connect before the channel opens, or early signals are
// missed.
void attach(Side& side, std::unique_ptr<FileLink> link) {
    side.link = std::move(link);
    FileLink* l = side.link.get();
    QObject::connect(l, &FileLink::changed, l,
                     [&side](const QJsonObject& s) { side.snaps.push_back(s); });
    // The offer is stored before it is answered, so a test sees it in `offers` even when accepted
    // at once. `auto_accept` is read at each offer, not at attach time, so a test may switch it
    // between two files.
    QObject::connect(l, &FileLink::offer_in, l, [&side, l](const QJsonObject& o) {
        side.offers.push_back(o);
        if (side.auto_accept)
            l->accept(o.value("id").toInteger());
    });
    QObject::connect(l, &FileLink::requested, l, [&side] { ++side.requested; });
    QObject::connect(l, &FileLink::request_declined, l, [&side] { ++side.request_declined; });
}

// The other end of a channel, driven by hand: records what the engine sends.
class RawPeer {
public:
    // The handler is set on the network thread and waited for, so a peer made before pair.open()
    // misses none of the engine's messages. The callbacks hold a bare `this`, which is why the
    // destructor has to take them away.
    explicit RawPeer(std::shared_ptr<ChannelEnd> end) : m_end(std::move(end)) {
        on_aio([this] {
            files::FileHandler handler;
            handler.text = [this](const QString& text) {
                std::lock_guard lock(m_mutex);
                // A text that doesn't decode is kept as a message of type "?", so a check that the
                // engine sent nothing also fails on garbage.
                m_messages.push_back(protocol::decode(text).value_or(QJsonObject{{"t", "?"}}));
            };
            handler.binary = [this](const QByteArray& data) {
                // Packets that don't unpack are dropped without a trace. The others are appended
                // to their id in order of arrival, so bytes() gives the content as sent, and a
                // chunk sent twice shows up as extra length.
                const auto chunk = protocol::unpack_chunk(data);
                std::lock_guard lock(m_mutex);
                if (chunk)
                    m_bytes[chunk->first] += chunk->second.toByteArray();
            };
            m_end->set_file_handler(handler);
        });
    }
    // Clearing the handler and waiting for it happens before the members are destroyed, so no
    // callback can touch the mutex or the lists afterwards. In the tests the peer goes before
    // TearDown, and what an engine still sends then lands on an empty handler.
    ~RawPeer() {
        on_aio([end = m_end] { end->set_file_handler({}); });
    }
    // Each send waits until it has run on the network thread, so messages from a test go out in
    // the order of the calls. The channel's result is ignored: a refused send shows only through
    // the answer that doesn't come.
    void send(const QJsonObject& m) {
        on_aio([this, m] { m_end->send_file_raw(protocol::encode(m)); });
    }
    // Goes past protocol::encode, for texts that are no valid message at all.
    void send_text(const QString& text) {
        on_aio([this, text] { m_end->send_file_raw(text); });
    }
    void send_binary(const QByteArray& packet) {
        on_aio([this, packet] { m_end->send_file_raw(packet); });
    }
    // Cuts the data into chunks of FILE_CHUNK bytes, the last one shorter when it doesn't divide
    // evenly. Empty data sends no packet. Nothing compares the length with the offer, so a test
    // can send too little or too much on purpose.
    void send_file(qint64 id, const QByteArray& data) {
        for (qsizetype at = 0; at < data.size(); at += protocol::FILE_CHUNK)
            send_binary(protocol::pack_chunk(id, data.mid(at, protocol::FILE_CHUNK)));
    }
    // Returns a copy made under the lock, so callers can loop over it while the network thread
    // goes on adding messages.
    std::vector<QJsonObject> messages() const {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    // Messages of one type, optionally for one id.
    std::vector<QJsonObject> of(const QString& type, std::optional<qint64> id = {}) const {
        std::vector<QJsonObject> out;
        for (const QJsonObject& m : messages()) {
            if (m.value("t").toString() == type && (!id || m.value("id").toInteger() == *id))
                out.push_back(m);
        }
        return out;
    }
    // An id with no data gives an empty array and makes no entry. The cast matches the 32-bit id
    // that unpacking a chunk yields as the key.
    QByteArray bytes(qint64 id) const {
        std::lock_guard lock(m_mutex);
        const auto it = m_bytes.find(static_cast<std::uint32_t>(id));
        return it == m_bytes.end() ? QByteArray() : it->second;
    }

private:
    std::shared_ptr<ChannelEnd> m_end;
    // Guards the two containers below, filled on the network thread and read by the test's thread.
    // It is mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    std::vector<QJsonObject> m_messages;
    std::map<std::uint32_t, QByteArray> m_bytes;
};

// A file channel that keeps everything the engine sends until the test says some of it left:
// the sender's backpressure seen alone. Network thread only, but for file_ready().
class HeldChannel : public files::FileChannel {
public:
    // Always ready, so an engine on this channel needs no pair and no open step, just
    // set_enabled().
    bool file_ready() const override { return true; }
    bool send_file_raw(const QString&) override { return true; }
    // Adds the whole packet, header included, so `level` grows a little faster than the file data
    // does. Texts are accepted without being counted. Nothing here ever lowers the level: that is
    // left to the test.
    bool send_file_raw(const QByteArray& data) override {
        ++chunks;
        level += data.size();
        return true;
    }
    qint64 file_buffered() const override { return level; }
    // The frame channel looks idle, which leaves the file channel's own level as the one thing
    // that can hold the sender back.
    qint64 buffered() const override { return 0; }
    void set_file_handler(files::FileHandler h) override { handler = std::move(h); }
    // The low mark is ignored because no notice comes from this channel by itself: the test calls
    // handler.drained() when it wants one.
    void set_buffered_low(qint64) override {}

    files::FileHandler handler;
    int chunks = 0;
    qint64 level = 0;
};

// Keeps both engines, the channel pair and three separate folders. The viewer is on the first end
// and numbers its files 1, 3, 5; the host is on the second and uses 2, 4, 6. The ids written out
// in the tests rest on that, so sending one more file in a test shifts those after it.
class Engines : public testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so the tests can count on the
    // folders being there. Sources and the two download folders are kept apart, so a file in the
    // wrong place shows.
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        src = tmp.filePath("src");
        dl_viewer = tmp.filePath("viewer-dl");
        dl_host = tmp.filePath("host-dl");
        for (const QString& d : {src, dl_viewer, dl_host})
            ASSERT_TRUE(QDir().mkpath(d));
    }

    // Both engines go first and then the barrier waits for the network thread. The callbacks made
    // by options() use this fixture, so it must not be destroyed while engine work that could call
    // them is pending.
    void TearDown() override {
        viewer.link.reset();
        host.link.reset();
        on_aio([] {}); // the engines' last work has run
    }

    // Builds settings whose callbacks look at the fixture each time they are called, so a test can
    // change the free space or make the folder fail after the engine has been created.
    files::FileLinkOptions options(const QString& folder) {
        files::FileLinkOptions o;
        o.save_dir = [this, folder] {
            // The real folder function, pointed (by the test) where no folder can be made.
            if (save_dir_fails.load())
                return files::downloads_dir();
            return folder;
        };
        // Ignores the path and reports the test's number, so the result doesn't depend on the disk
        // of the machine. The default is the largest value the type holds, so space is no obstacle
        // unless a test lowers it.
        o.free_space = [this](const QString&) { return free_bytes.load(); };
        return o;
    }

    // Both engines on the two ends, enabled and open.
    void start_both() {
        // The order is attach, open, enable: the signals are connected before anything can happen.
        // The viewer also gets a second `true`, for what the host can take, without which it would
        // not be ready. A test that wants an offer to wait sets auto_accept to false after this
        // call.
        attach(viewer, std::make_unique<FileLink>(recorded(pair.first, true), "viewer",
                                                  options(dl_viewer)));
        attach(host,
               std::make_unique<FileLink>(recorded(pair.second, false), "host", options(dl_host)));
        pair.open();
        viewer.link->set_enabled(true, true);
        host.link->set_enabled(true);
        viewer.auto_accept = host.auto_accept = true;
    }

    // A host engine under test on the second end, the first end driven by hand.
    std::unique_ptr<RawPeer> start_host_alone(bool enable = true) {
        attach(host,
               std::make_unique<FileLink>(recorded(pair.second, false), "host", options(dl_host)));
        // The peer installs its handler before the pair opens, so it hears the engine from the
        // first message. With `enable` false the engine has an open channel but stays disabled.
        auto raw = std::make_unique<RawPeer>(pair.first);
        pair.open();
        if (enable)
            host.link->set_enabled(true);
        return raw;
    }

    // The mirror of start_host_alone: the engine is on the first end and the hand-driven peer on
    // the second, so the peer plays the host and offers of its own would need even ids.
    std::unique_ptr<RawPeer> start_viewer_alone() {
        attach(viewer, std::make_unique<FileLink>(recorded(pair.first, true), "viewer",
                                                  options(dl_viewer)));
        auto raw = std::make_unique<RawPeer>(pair.second);
        pair.open();
        viewer.link->set_enabled(true, true);
        return raw;
    }

    // Puts the file in the source folder and gives its full path, ready for send_files(). Calling
    // it with the same name again replaces the content.
    QString source(const QString& name, const QByteArray& data) {
        const QString path = src + QLatin1Char('/') + name;
        write_file(path, data);
        return path;
    }

    // Sending stops (the frame channel looks congested) once `chunks` chunks have left the
    // sender's end; lift() lets it go on.
    void stall_after(const std::shared_ptr<ChannelEnd>& end, int chunks) {
        // The end stores the callback, so the callback takes a plain pointer. A shared pointer in
        // there would make the end own itself and never be freed.
        ChannelEnd* e = end.get();
        auto count = std::make_shared<int>(0);
        on_aio([e, count, chunks] {
            // Counts packets as they leave and, at the one numbered `chunks`, lifts the frame
            // channel's level to one above the yield mark. With 4 the fourth chunk still goes and
            // the fifth waits. The comparison is for equality, so it acts once: after a test
            // lowers the level again, later packets don't bring the stall back.
            e->set_tamper([e, count, chunks](QByteArray&) {
                if (++*count == chunks)
                    e->set_frame_buffered(protocol::FILE_FRAME_YIELD + 1);
            });
        });
    }

    // Declared first and so destroyed last: the folder is removed after the engines and channels
    // that use it.
    QTemporaryDir tmp;
    QString src, dl_viewer, dl_host;
    files::ChannelPair pair;
    // This and the next flag are atomic because the test's thread writes them while an engine may
    // be reading them through its callbacks.
    std::atomic<std::int64_t> free_bytes{std::numeric_limits<std::int64_t>::max()};
    std::atomic<bool> save_dir_fails{false};
    Side viewer, host;
};

// --- whole transfers ---------------------------------------------------------------------

struct TripCase {
    const char* name;
    qint64 size;
    bool from_host;
};

class RoundTrip : public Engines, public testing::WithParamInterface<TripCase> {};

// Sends one file in the direction the case asks for and compares everything that can be seen on
// both sides: the order of states, the names, the paths, the bytes and the leftovers. The first id
// is 1 when the viewer sends and 2 when the host does.
TEST_P(RoundTrip, ArrivesByteForByteUnderItsName) {
    start_both();
    const TripCase& c = GetParam();
    const QByteArray data = random_bytes(c.size, static_cast<quint32>(c.size) + 7);
    // A name with Cyrillic letters and a space has to survive the offer, the file system and the
    // snapshots unchanged.
    const QString path = source("данни 1.bin", data);
    Side& sender = c.from_host ? host : viewer;
    Side& receiver = c.from_host ? viewer : host;
    const QString folder = c.from_host ? dl_viewer : dl_host;
    const qint64 id = c.from_host ? 2 : 1;

    EXPECT_TRUE(sender.link->send_files({path}).isEmpty());
    // Waits for both sides because they finish at different moments: the sender stays in
    // "verifying" until the receiver has answered.
    ASSERT_TRUE(wait_for([&] { return sender.ended(id) && receiver.ended(id); }, 60s))
        << sender.state(id).toStdString() << " / " << receiver.state(id).toStdString();

    // Compares the full sequence, so a skipped, repeated or swapped state fails. The receiver's
    // list is shorter, because it has no queue and reports no verifying state.
    EXPECT_EQ(sender.states(id),
              (QStringList{"queued", "offered", "sending", "verifying", "done"}));
    EXPECT_EQ(receiver.states(id), (QStringList{"offered", "receiving", "done"}));
    const QJsonObject done = receiver.last(id);
    EXPECT_EQ(done.value("name").toString(), QStringLiteral("данни 1.bin"));
    EXPECT_EQ(done.value("path").toString(), folder + QStringLiteral("/данни 1.bin"));
    EXPECT_EQ(done.value("done").toInteger(), c.size);
    EXPECT_EQ(done.value("dir").toString(), QStringLiteral("in"));
    EXPECT_EQ(sender.last(id).value("dir").toString(), QStringLiteral("out"));
    EXPECT_EQ(sender.last(id).value("path").toString(), QFileInfo(path).absoluteFilePath());
    const QByteArray got = read_file(done.value("path").toString());
    EXPECT_EQ(got.size(), data.size());
    // Compares inside EXPECT_TRUE so that a failure doesn't print megabytes of binary data. The
    // size check just before gives the first hint of what went wrong.
    EXPECT_TRUE(got == data) << "the received bytes differ";
    EXPECT_TRUE(partial_files(folder).isEmpty());
    // Only the final snapshot carries a path.
    for (const QJsonObject& s : receiver.snaps) {
        if (s.value("state").toString() != "done") {
            EXPECT_TRUE(s.value("path").toString().isEmpty());
        }
    }
    EXPECT_EQ(receiver.offers.size(), 1u);
    EXPECT_EQ(receiver.offers[0].value("size").toInteger(), c.size);
}

// The sizes sit on the edges of chunking: 0 needs no chunk, 32768 fills one, 32769 leaves a single
// byte for the second, and 262144 is 8 x 32768 with no rest. The two big ones add a random part
// below 1 MiB when the cases are registered, so they differ from run to run and seldom end on a
// chunk edge.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoundTrip,
    testing::Values(TripCase{"empty", 0, false}, TripCase{"one_byte", 1, false},
                    TripCase{"one_chunk", 32768, false}, TripCase{"chunk_and_a_byte", 32769, true},
                    TripCase{"eight_chunks_exactly", 262144, false},
                    TripCase{"few_megabytes_viewer_to_host",
                             3 * 1024 * 1024 + QRandomGenerator::global()->bounded(1 << 20), false},
                    TripCase{"few_megabytes_host_to_viewer",
                             2 * 1024 * 1024 + QRandomGenerator::global()->bounded(1 << 20), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Engines, ATakenNameGetsTheNextFreeOneAndNothingIsOverwritten) {
    start_both();
    // Takes the name before the transfer starts, so the receiver has to save the file as "report
    // (1).pdf". The second file, with a name that is free, shows that the renaming doesn't carry
    // over to the next one.
    write_file(dl_host + "/report.pdf", "old report");
    const QByteArray data = random_bytes(100000, 3);
    viewer.link->send_files({source("report.pdf", data), source("second.txt", "2")});
    ASSERT_TRUE(wait_for([&] { return viewer.ended(1) && viewer.ended(3); }));
    EXPECT_EQ(viewer.state(1), QStringLiteral("done"));
    EXPECT_EQ(viewer.state(3), QStringLiteral("done"));
    EXPECT_EQ(host.last(1).value("name").toString(), QStringLiteral("report (1).pdf"));
    EXPECT_EQ(read_file(dl_host + "/report (1).pdf"), data);
    EXPECT_EQ(read_file(dl_host + "/report.pdf"), QByteArray("old report"));
    EXPECT_EQ(read_file(dl_host + "/second.txt"), QByteArray("2"));
}

// Two sessions receiving into one folder: the other side's ids start alike, so the same name
// with the same id arrives twice at once. Each engine keeps its own partial file and saves its
// own bytes.
TEST_F(Engines, TwoEnginesSharingTheFolderKeepTheirPartialFilesApart) {
    auto raw1 = start_host_alone();
    files::ChannelPair pair2;
    Side host2;
    // This engine isn't recorded and belongs to no fixture member, so TearDown doesn't know about
    // it. The test has to release it by itself at the end.
    attach(host2, std::make_unique<FileLink>(pair2.second, "host", options(dl_host)));
    auto raw2 = std::make_unique<RawPeer>(pair2.first);
    pair2.open();
    host2.link->set_enabled(true);

    const QByteArray a = random_bytes(70000, 1);
    const QByteArray b = random_bytes(70000, 2);
    raw1->send({{"t", "offer"}, {"id", 1}, {"name", "same.bin"}, {"size", double(a.size())}});
    ASSERT_TRUE(wait_for([&] { return host.offers.size() == 1; }));
    host.link->accept(1);
    // The first transfer must be under way before the second offer is accepted. Only then do the
    // same name and the same id meet in one folder at the same time.
    ASSERT_TRUE(wait_for([&] { return host.state(1) == "receiving"; }));
    raw2->send({{"t", "offer"}, {"id", 1}, {"name", "same.bin"}, {"size", double(b.size())}});
    ASSERT_TRUE(wait_for([&] { return host2.offers.size() == 1; }));
    host2.link->accept(1);
    ASSERT_TRUE(wait_for([&] { return host2.state(1) == "receiving"; }));

    // The first file is finished completely before the second one's data is sent. If both engines
    // wrote to one partial file, saving the first would take it from under the second, and one of
    // the byte checks below would fail.
    raw1->send_file(1, a);
    raw1->send({{"t", "end"}, {"id", 1}, {"sha256", sha256_hex(a)}});
    ASSERT_TRUE(wait_for([&] { return host.ended(1); }));
    raw2->send_file(1, b);
    raw2->send({{"t", "end"}, {"id", 1}, {"sha256", sha256_hex(b)}});
    ASSERT_TRUE(wait_for([&] { return host2.ended(1); }));

    EXPECT_EQ(host.state(1), QStringLiteral("done")) << host.reason(1).toStdString();
    EXPECT_EQ(host2.state(1), QStringLiteral("done")) << host2.reason(1).toStdString();
    const QString path1 = host.last(1).value("path").toString();
    const QString path2 = host2.last(1).value("path").toString();
    // The same name was offered twice, so the later save had to take another free name and not
    // replace the first.
    EXPECT_NE(path1, path2);
    EXPECT_TRUE(read_file(path1) == a) << "the first engine saved other bytes";
    EXPECT_TRUE(read_file(path2) == b) << "the second engine saved other bytes";
    EXPECT_TRUE(partial_files(dl_host).isEmpty());
    // The engine is released, and its last work waited for, while host2 and the fixture its
    // callbacks use still exist.
    host2.link.reset();
    on_aio([] {});
}

// Whatever already holds the partial file's path, a file left by a killed process or a link, is
// left as it is: the transfer writes a partial file of its own, never through the link.
struct HeldCase {
    // `kind` says what is put in the way beforehand: an ordinary file, a link to an existing file,
    // or a link whose target doesn't exist.
    const char* name;
    enum Kind { file, link_to_a_file, dangling_link } kind;
};

class HeldPartial : public Engines, public testing::WithParamInterface<HeldCase> {};

TEST_P(HeldPartial, IsLeftAloneAndTheTransferIsSaved) {
    start_both();
    // This is the partial path an engine picks first for "held.bin" with id 1: a dot, the name,
    // the id and the ending. The test needs exactly this path. If the naming changed, nothing
    // would be in the way and the test would pass without testing anything.
    const QString held = dl_host + "/.held.bin.1.vurn-part";
    const QString outside = src + "/outside.txt";
    switch (GetParam().kind) {
    case HeldCase::file:
        write_file(held, "stale");
        break;
    case HeldCase::link_to_a_file:
        write_file(outside, "outside");
        ASSERT_TRUE(QFile::link(outside, held));
        break;
    case HeldCase::dangling_link:
        // A plain "does it exist" check follows the link and says no, so the path looks free.
        // Opening it for writing would then create the file "nowhere" in the source folder, which
        // is checked at the end.
        ASSERT_TRUE(QFile::link(src + "/nowhere", held));
        break;
    }
    const QByteArray data = random_bytes(50000, 4);
    viewer.link->send_files({source("held.bin", data)});
    ASSERT_TRUE(wait_for([&] { return viewer.ended(1) && host.ended(1); }));
    EXPECT_EQ(host.state(1), QStringLiteral("done")) << host.reason(1).toStdString();
    EXPECT_TRUE(read_file(dl_host + "/held.bin") == data);
    switch (GetParam().kind) {
    case HeldCase::file:
        EXPECT_EQ(read_file(held), QByteArray("stale"));
        break;
    case HeldCase::link_to_a_file:
        // Two things have to hold: the link is still a link, so it wasn't replaced or removed, and
        // its target still has the old text, so nothing was written through it.
        EXPECT_TRUE(QFileInfo(held).isSymLink());
        EXPECT_EQ(read_file(outside), QByteArray("outside"));
        break;
    case HeldCase::dangling_link:
        EXPECT_TRUE(QFileInfo(held).isSymLink());
        EXPECT_FALSE(QFileInfo::exists(src + "/nowhere"));
        break;
    }
    // With the first path taken, the engine's own partial file gets "-2" after the id. Once the
    // file is saved, that one must be gone.
    EXPECT_FALSE(QFileInfo::exists(dl_host + "/.held.bin.1-2.vurn-part")) << "its own one is gone";
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldPartial,
                         testing::Values(HeldCase{"file", HeldCase::file},
                                         HeldCase{"link_to_a_file", HeldCase::link_to_a_file},
                                         HeldCase{"dangling_link", HeldCase::dangling_link}),
                         [](const auto& info) { return std::string(info.param.name); });

// 121 Cyrillic letters and ".txt" are 246 bytes: a name a Linux sender can hold, which with the
// partial file's dot, id and ending would pass the 255-byte limit. It is cut to fit and saved.
TEST_F(Engines, ALongCyrillicNameIsCutToFitAndSaved) {
    start_both();
    // Each of these letters takes two bytes in UTF-8. The partial name would be 1 for the dot +
    // 246 + 2 for ".1" + 10 for the ending = 259 bytes, over the limit of 255.
    const QString name = QString(121, QChar(0x0444)) + ".txt";
    ASSERT_EQ(name.toUtf8().size(), 246);
    const QByteArray data = random_bytes(40000, 6);
    EXPECT_TRUE(viewer.link->send_files({source(name, data)}).isEmpty());
    ASSERT_TRUE(wait_for([&] { return viewer.ended(1) && host.ended(1); }));
    EXPECT_EQ(viewer.state(1), QStringLiteral("done")) << viewer.reason(1).toStdString();
    EXPECT_EQ(host.state(1), QStringLiteral("done")) << host.reason(1).toStdString();
    const QString saved = host.last(1).value("name").toString();
    // The cut takes letters from the stem and keeps ".txt": 109 x 2 + 4 = 222 bytes, so the
    // partial name comes to 235. Both sides end as "done", so the shorter name is no error for the
    // sender.
    EXPECT_EQ(saved, QString(109, QChar(0x0444)) + ".txt");
    EXPECT_TRUE(read_file(dl_host + "/" + saved) == data);
}

// The three files get ids 1, 3 and 5. An offer that waits for its answer holds the queue, and any
// ending, here two refusals, lets the next one go. The order of `offers` therefore shows the order
// of the queue.
TEST_F(Engines, OneOutgoingFileAtATimeInQueueOrder) {
    start_both();
    host.auto_accept = false;
    viewer.link->send_files({source("a", "aa"), source("b", "bb"), source("c", "cc")});
    ASSERT_TRUE(wait_for([&] {
        return host.offers.size() == 1 && viewer.state(3) == "queued" &&
               viewer.state(5) == "queued";
    }));
    // Called without a reason, reject() reaches the sender as "declined". The later call with
    // "timeout" shows that a given reason is passed on as it is.
    host.link->reject(1);
    ASSERT_TRUE(wait_for([&] { return host.offers.size() == 2; }));
    EXPECT_EQ(viewer.state(1), QStringLiteral("rejected"));
    EXPECT_EQ(viewer.reason(1), QStringLiteral("declined"));
    EXPECT_EQ(host.offers[1].value("id").toInteger(), 3);
    EXPECT_EQ(viewer.state(5), QStringLiteral("queued"));
    host.link->reject(3, "timeout");
    ASSERT_TRUE(wait_for([&] { return host.offers.size() == 3; }));
    EXPECT_EQ(viewer.reason(3), QStringLiteral("timeout"));
    host.link->accept(5);
    ASSERT_TRUE(wait_for([&] { return viewer.ended(5); }));
    EXPECT_EQ(viewer.state(5), QStringLiteral("done"));
}

TEST_F(Engines, TheSenderKeepsTheFileChannelShortAndWaitsForTheFrameChannel) {
    start_both();
    ChannelEnd* end = pair.first.get();
    auto most = std::make_shared<std::atomic<qint64>>(0);
    on_aio([end, most] {
        // The level is raised before the file is sent, to one above the mark, so the sender finds
        // the frame channel busy before its first chunk.
        end->set_frame_buffered(protocol::FILE_FRAME_YIELD + 1);
        end->set_tamper([end, most](QByteArray&) {
            // Reading and then storing isn't one atomic step, but this callback is the only writer
            // of the value. It is atomic for the test's thread, which reads it.
            if (end->file_buffered() > most->load())
                most->store(end->file_buffered());
        });
    });
    const QByteArray data = random_bytes(3 * 1024 * 1024 + 5, 47);
    viewer.link->send_files({source("tiles-first.bin", data)});
    ASSERT_TRUE(wait_for([&] { return viewer.state(1) == "sending"; }));
    // While the picture is queued, no file data goes: an absence, so a short look suffices.
    wait_for([] { return false; }, 150ms);
    // Any chunk on its way would have been seen after this barrier. A value of 0 in `most` alone
    // could also mean a chunk that found the queue empty, so the partial file's size is checked
    // too. That size is also 0 when the file doesn't exist yet.
    on_aio([] {});
    EXPECT_EQ(*most, 0);
    EXPECT_EQ(QFileInfo(dl_host + "/.tiles-first.bin.1.vurn-part").size(), 0);

    // Sending pauses only above the mark, so a level equal to it has to let the file go. The two
    // calls, one above and then exactly at it, pin down this edge.
    end->set_frame_buffered(protocol::FILE_FRAME_YIELD); // at the mark, not above it
    ASSERT_TRUE(wait_for([&] { return host.ended(1); }, 60s));
    EXPECT_EQ(host.state(1), QStringLiteral("done"));
    EXPECT_EQ(read_file(dl_host + "/tiles-first.bin"), data);
    // A chunk goes only while no more than the high mark is queued.
    EXPECT_GT(*most, 0);
    EXPECT_LE(*most, protocol::FILE_BUFFER_HIGH);
}

// --- failures on the way -------------------------------------------------------------------

TEST_F(Engines, FreedSpaceResumesTheWaitingSenderWithinTheNotice) {
    auto channel = std::make_shared<HeldChannel>();
    attach(viewer, std::make_unique<FileLink>(channel, "viewer", options(dl_viewer)));
    viewer.link->set_enabled(true, true);
    // The file has to be longer than what the sender queues before it stops. Otherwise there would
    // be no chunk left for the notice to release.
    viewer.link->send_files({source("held.bin", random_bytes(8 * protocol::FILE_CHUNK, 53))});
    ASSERT_TRUE(wait_for([&] { return viewer.state(1) == "offered"; }));
    int waiting_at = 0;
    qint64 level = 0;
    // Plays the peer by calling the handler on the network thread and reads the counters in the
    // same task. This way it counts only the chunks sent inside the accept itself, with no later
    // event mixed in.
    on_aio([&] {
        channel->handler.text(protocol::encode(QJsonObject{{"t", "accept"}, {"id", 1}}));
        waiting_at = channel->chunks;
        level = channel->level;
    });
    // Chunks go while no more than the high mark is queued, then the sender waits.
    EXPECT_EQ(waiting_at, protocol::FILE_BUFFER_HIGH / protocol::FILE_CHUNK);
    // Let n be the high mark divided by the chunk size. After n - 1 packets the level is still
    // under the mark, so packet n goes. The packets carry headers, so the level is then slightly
    // above n full chunks, and the sender stops.
    EXPECT_GT(level, protocol::FILE_BUFFER_HIGH);
    int after_notice = 0;
    on_aio([&] {
        // Exactly at the mark sending is allowed again, and a single chunk brings the level back
        // above it. That is why the notice releases one chunk and not several.
        channel->level = protocol::FILE_BUFFER_HIGH; // some acknowledged: back at the mark
        channel->handler.drained();
        after_notice = channel->chunks;
    });
    // The next chunk left inside the notice, not one event or one poll later.
    EXPECT_EQ(after_notice, waiting_at + 1);
}

TEST_F(Engines, ChannelClosingMidTransferLosesTheConnectionAndLeavesNoPartialFile) {
    start_both();
    // Stops the sender after ten chunks, so the channel closes at a known point: one file half
    // received, and "next.bin", id 3, still in the queue.
    stall_after(pair.first, 10);
    viewer.link->send_files(
        {source("big.bin", random_bytes(2 * 1024 * 1024, 5)), source("next.bin", "next")});
    const QString partial = dl_host + "/.big.bin.1.vurn-part";
    // Waits for the bytes on disk, not just for a state, so there really is a partial file for the
    // close to clean up.
    ASSERT_TRUE(wait_for([&] { return QFileInfo(partial).size() == 10 * protocol::FILE_CHUNK; }));
    ASSERT_TRUE(wait_for([&] { return host.state(1) == "receiving"; }));

    pair.close();
    ASSERT_TRUE(wait_for([&] { return viewer.ended(1) && host.ended(1) && viewer.ended(3); }));
    EXPECT_EQ(viewer.state(1), QStringLiteral("error"));
    EXPECT_EQ(viewer.reason(1), QStringLiteral("connection_lost"));
    EXPECT_EQ(host.state(1), QStringLiteral("error"));
    EXPECT_EQ(host.reason(1), QStringLiteral("connection_lost"));
    EXPECT_EQ(viewer.state(3), QStringLiteral("error")) << "the queue fails as a whole";
    EXPECT_EQ(viewer.reason(3), QStringLiteral("connection_lost"));
    EXPECT_EQ(host.offers.size(), 1u) << "no new offer after the close";
    EXPECT_TRUE(partial_files(dl_host).isEmpty());
    EXPECT_FALSE(viewer.link->ready());

    // Shut down means disabled: a queued file fails at once, and after the channel is back the
    // peer's offers are answered "not_ready" until the session enables the engine again.
    viewer.link->send_files({source("late.bin", "late")});
    // Ids go on after a failure: 1 and 3 are used up, so this file is 5. It ends as "error"
    // because the engine itself refuses it and nothing is offered to the peer.
    ASSERT_TRUE(wait_for([&] { return viewer.ended(5); }));
    EXPECT_EQ(viewer.state(5), QStringLiteral("error"));
    EXPECT_EQ(viewer.reason(5), QStringLiteral("not_ready"));

    pair.open();
    // Opening the channel again enables neither engine. The test enables just the viewer, so the
    // host is connected but still disabled and answers the offer. The same reason "not_ready" now
    // comes with the state "rejected", since it is the peer's answer.
    viewer.link->set_enabled(true, true);
    ASSERT_TRUE(viewer.link->ready());
    viewer.link->send_files({source("later.bin", "later")});
    ASSERT_TRUE(wait_for([&] { return viewer.ended(7); }));
    EXPECT_EQ(viewer.state(7), QStringLiteral("rejected"));
    EXPECT_EQ(viewer.reason(7), QStringLiteral("not_ready"));
    EXPECT_EQ(host.offers.size(), 1u);
}

// Brings the host into three situations at once: receiving file 1, waiting for an answer to its
// offer 2, and holding file 4 in its queue. A single shutdown has to end all three with the same
// reason and leave no partial file.
TEST_F(Engines, ShutdownEndsEverythingUnderWayWithItsReasonAndDisables) {
    start_both();
    viewer.auto_accept = false;
    // Two chunks arrive and then the sender waits, so file 1 stays unfinished for as long as the
    // test needs.
    stall_after(pair.first, 2);
    viewer.link->send_files({source("one.bin", random_bytes(500000, 53))});
    const QString partial = dl_host + "/.one.bin.1.vurn-part";
    ASSERT_TRUE(wait_for([&] { return QFileInfo(partial).size() == 2 * protocol::FILE_CHUNK; }));
    host.link->send_files({source("two.bin", "2"), source("three.bin", "3")});
    ASSERT_TRUE(wait_for([&] { return viewer.offers.size() == 1 && host.state(4) == "queued"; }));

    host.link->shutdown("session_ended");
    ASSERT_TRUE(wait_for([&] { return host.ended(1) && host.ended(2) && host.ended(4); }));
    for (qint64 id : {1, 2, 4}) {
        EXPECT_EQ(host.state(id), QStringLiteral("error")) << id;
        EXPECT_EQ(host.reason(id), QStringLiteral("session_ended")) << id;
    }
    EXPECT_FALSE(QFileInfo::exists(partial));
    EXPECT_FALSE(host.link->ready());
    // Shutdown tells the peer nothing: its offer still waits there, and nothing new is offered.
    on_aio([] {});
    // The viewer didn't accept by itself, so offer 2 is still open on its side, and the host's
    // queued file 4 never turned into a second offer.
    EXPECT_EQ(viewer.offers.size(), 1u);
    EXPECT_EQ(viewer.state(2), QStringLiteral("offered"));

    // The sender finishes into the void (the chunks and "end" are dropped), so its file stays
    // unanswered and holds the queue until it is cancelled.
    viewer.link->send_files({source("after.bin", "x")});
    // Takes the level back to 0, which lets the viewer send the rest of file 1. The host has no
    // such transfer any more and doesn't answer, so the viewer gets as far as "verifying" and
    // stays there.
    on_aio([end = pair.first] { end->set_frame_buffered(0); });
    ASSERT_TRUE(wait_for([&] { return viewer.state(1) == "verifying"; }));
    EXPECT_EQ(viewer.state(3), QStringLiteral("queued"));
    viewer.link->cancel(1);
    // Cancelling file 1 frees the queue and file 3 is offered at last. The host is still disabled,
    // so the answer is "not_ready".
    ASSERT_TRUE(wait_for([&] { return viewer.ended(3); }));
    EXPECT_EQ(viewer.state(3), QStringLiteral("rejected"));
    EXPECT_EQ(viewer.reason(3), QStringLiteral("not_ready"));
}

TEST_F(Engines, ACorruptedChunkFailsTheHashOnBothSides) {
    start_both();
    auto count = std::make_shared<int>(0);
    on_aio([end = pair.first.get(), count] {
        // Flips one bit in the middle of the third packet, far behind the header. The packet still
        // unpacks and the file keeps its length, so nothing but the digest can notice the change.
        end->set_tamper([count](QByteArray& packet) {
            if (++*count == 3)
                packet[packet.size() / 2] = static_cast<char>(packet[packet.size() / 2] ^ 0x01);
        });
    });
    viewer.link->send_files({source("photo.jpg", random_bytes(200000, 11))});
    // The receiver finds the fault and tells the sender, so both end with the same reason. The
    // sender could not have found out by itself.
    ASSERT_TRUE(wait_for([&] { return viewer.ended(1) && host.ended(1); }));
    EXPECT_EQ(host.state(1), QStringLiteral("error"));
    EXPECT_EQ(host.reason(1), QStringLiteral("hash_mismatch"));
    EXPECT_EQ(viewer.state(1), QStringLiteral("error"));
    EXPECT_EQ(viewer.reason(1), QStringLiteral("hash_mismatch"));
    EXPECT_TRUE(QDir(dl_host).entryList(QDir::Files | QDir::Hidden).isEmpty())
        << "neither a partial nor a final file";
}

// The cases cover both sides that can cancel and both moments, waiting for an answer and in the
// middle of the data. File 1 always goes from the viewer to the host.
struct CancelCase {
    const char* name;
    bool by_sender;
    bool mid_transfer; // else while the offer waits for its answer
};

class Cancel : public Engines, public testing::WithParamInterface<CancelCase> {};

TEST_P(Cancel, EndsByMeHereAndByPeerThere) {
    start_both();
    const CancelCase& c = GetParam();
    // Without the automatic accept the offer stays open, and the cancel meets a transfer that has
    // no data yet.
    host.auto_accept = c.mid_transfer;
    // Set in all four cases, though it acts only where data flows: the sender stops after four
    // chunks, so the transfer can't finish before the cancel arrives.
    stall_after(pair.first, 4);
    viewer.link->send_files({source("clip.mkv", random_bytes(1024 * 1024, 13))});
    if (c.mid_transfer) {
        ASSERT_TRUE(wait_for([&] {
            return QFileInfo(dl_host + "/.clip.mkv.1.vurn-part").size() == 4 * protocol::FILE_CHUNK;
        }));
    } else {
        ASSERT_TRUE(wait_for([&] { return host.offers.size() == 1; }));
    }
    Side& me = c.by_sender ? viewer : host;
    Side& other = c.by_sender ? host : viewer;
    me.link->cancel(1);
    ASSERT_TRUE(wait_for([&] { return viewer.ended(1) && host.ended(1); }));
    EXPECT_EQ(me.state(1), QStringLiteral("cancelled"));
    EXPECT_EQ(me.reason(1), QStringLiteral("by_me"));
    EXPECT_EQ(other.state(1), QStringLiteral("cancelled"));
    EXPECT_EQ(other.reason(1), QStringLiteral("by_peer"));
    EXPECT_TRUE(partial_files(dl_host).isEmpty());

    // The queue goes on with the next file.
    on_aio([end = pair.first] {
        end->set_tamper({});
        end->set_frame_buffered(0);
    });
    host.auto_accept = true;
    viewer.link->send_files({source("after.txt", "after")});
    ASSERT_TRUE(wait_for([&] { return host.ended(3); }));
    EXPECT_EQ(host.state(3), QStringLiteral("done"));
}

INSTANTIATE_TEST_SUITE_P(Cases, Cancel,
                         testing::Values(CancelCase{"sender_while_offered", true, false},
                                         CancelCase{"receiver_while_offered", false, false},
                                         CancelCase{"sender_mid_transfer", true, true},
                                         CancelCase{"receiver_mid_transfer", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Engines, CancellingAQueuedFileSendsNothing) {
    auto raw = start_viewer_alone();
    viewer.link->send_files({source("a", "a"), source("b", "b")});
    ASSERT_TRUE(wait_for([&] { return raw->of("offer").size() == 1; }));
    // File 3 hasn't been offered, so the peer has never heard of it and there is nothing to tell
    // it. The cancel stays on this side.
    viewer.link->cancel(3);
    ASSERT_TRUE(wait_for([&] { return viewer.ended(3); }));
    EXPECT_EQ(viewer.state(3), QStringLiteral("cancelled"));
    EXPECT_EQ(viewer.reason(3), QStringLiteral("by_me"));
    // Ends file 1 and frees the queue. This is the moment when file 3 would be offered if the
    // cancel had left it in place, so the check for a single offer has to come after it.
    raw->send({{"t", "reject"}, {"id", 1}});
    ASSERT_TRUE(wait_for([&] { return viewer.ended(1); }));
    EXPECT_EQ(viewer.reason(1), QStringLiteral("declined")) << "a reject without a reason";
    on_aio([] {});
    EXPECT_TRUE(raw->of("cancel").empty());
    EXPECT_EQ(raw->of("offer").size(), 1u) << "the cancelled file is never offered";
}

// `offered` is the size when the offer is made and `actual` the size once it has been accepted.
struct GrowCase {
    const char* name;
    qint64 offered;
    qint64 actual;
};

class SizeChanged : public Engines, public testing::WithParamInterface<GrowCase> {};

// Holds the offer open, replaces the file, and only then accepts. The sender notices that the file
// no longer has the offered size, ends with "size_changed" and calls the transfer off, so the
// receiver sees a cancel by its peer.
TEST_P(SizeChanged, AFileThatChangesWhileSentFailsOnBothSides) {
    start_both();
    host.auto_accept = false;
    const QString path = source("log.txt", random_bytes(GetParam().offered, 17));
    viewer.link->send_files({path});
    ASSERT_TRUE(wait_for([&] { return host.offers.size() == 1; }));
    write_file(path, random_bytes(GetParam().actual, 19));
    host.link->accept(1);
    ASSERT_TRUE(wait_for([&] { return viewer.ended(1) && host.ended(1); }));
    EXPECT_EQ(viewer.state(1), QStringLiteral("error"));
    EXPECT_EQ(viewer.reason(1), QStringLiteral("size_changed"));
    EXPECT_EQ(host.state(1), QStringLiteral("cancelled"));
    EXPECT_EQ(host.reason(1), QStringLiteral("by_peer"));
    EXPECT_TRUE(QDir(dl_host).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// One byte more and one byte less show that the comparison is exact. Growth from 40000 to 300000
// puts the extra data far past the offered end, and 0 leaves nothing to read at all.
INSTANTIATE_TEST_SUITE_P(Cases, SizeChanged,
                         testing::Values(GrowCase{"grew_by_a_byte", 100000, 100001},
                                         GrowCase{"grew_past_a_chunk", 40000, 300000},
                                         GrowCase{"shrank", 100000, 99999},
                                         GrowCase{"emptied", 5000, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SpaceCase {
    const char* name;
    std::int64_t spare; // free bytes beyond size + SPACE_MARGIN
    const char* receiver_state;
};

class FreeSpace : public Engines, public testing::WithParamInterface<SpaceCase> {};

TEST_P(FreeSpace, SizePlusTheMarginIsEnough) {
    start_both();
    const qint64 size = 70000;
    // For spare = 0 this is exactly size plus margin, which has to be enough, and -1 is one byte
    // less and has to be refused. The last case subtracts both parts again and comes to 0 free
    // bytes.
    free_bytes = size + files::SPACE_MARGIN + GetParam().spare;
    viewer.link->send_files({source("disk.img", random_bytes(size, 23))});
    ASSERT_TRUE(wait_for([&] { return viewer.ended(1) && host.ended(1); }));
    EXPECT_EQ(host.state(1), QString(GetParam().receiver_state));
    // The refusal comes from the receiver's engine without the user being asked, though
    // auto_accept is on. Both sides end as "rejected", and not even an empty partial file may be
    // left.
    if (host.state(1) == "rejected") {
        EXPECT_EQ(host.reason(1), QStringLiteral("no_space"));
        EXPECT_EQ(viewer.state(1), QStringLiteral("rejected"));
        EXPECT_EQ(viewer.reason(1), QStringLiteral("no_space"));
        EXPECT_TRUE(QDir(dl_host).entryList(QDir::Files | QDir::Hidden).isEmpty());
    } else {
        EXPECT_EQ(viewer.state(1), QStringLiteral("done"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FreeSpace,
                         testing::Values(SpaceCase{"exactly_enough", 0, "done"},
                                         SpaceCase{"one_byte_short", -1, "rejected"},
                                         SpaceCase{"nothing_free", -files::SPACE_MARGIN - 70000,
                                                   "rejected"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Engines, AFolderThatCannotBeCreatedIsAWriteFailureHereAndNoSpaceThere) {
    start_both();
    // An ordinary file stands where the download folder should be, so the folder can't be created.
    // The variable and the flag then lead the engine's folder function to that path.
    write_file(tmp.filePath("blocker"), "a file, not a folder");
    testing_support::ScopedEnv env("XDG_DOWNLOAD_DIR", tmp.filePath("blocker").toUtf8());
    save_dir_fails = true;
    // Has to exist before the file is sent, or the message could be logged before anyone is
    // listening.
    testing_support::LogCapture log;
    viewer.link->send_files({source("x.bin", "xyz")});
    ASSERT_TRUE(wait_for([&] { return viewer.ended(1) && host.ended(1); }));
    // The two sides are told different things. The host reports its own failure as "write_failed",
    // while the sender gets an ordinary refusal with "no_space", because for it the file just
    // can't be taken.
    EXPECT_EQ(host.state(1), QStringLiteral("error"));
    EXPECT_EQ(host.reason(1), QStringLiteral("write_failed"));
    EXPECT_EQ(viewer.state(1), QStringLiteral("rejected"));
    EXPECT_EQ(viewer.reason(1), QStringLiteral("no_space"));
    EXPECT_EQ(log.count(QStringLiteral("Файл: папката: cannot create the download folder")), 1);
    EXPECT_FALSE(QFileInfo(tmp.filePath("blocker")).isDir());
}

TEST_F(Engines, AnUnreadableSourceIsAReadFailure) {
    start_both();
    host.auto_accept = false;
    const QString path = source("gone.txt", "soon gone");
    viewer.link->send_files({path});
    ASSERT_TRUE(wait_for([&] { return host.offers.size() == 1; }));
    // The file passes the checks of send_files() and disappears while the offer waits. On Linux an
    // open file can still be read after removal, so the failure also shows that the sender opens
    // it only after the accept.
    ASSERT_TRUE(QFile::remove(path));
    host.link->accept(1);
    ASSERT_TRUE(wait_for([&] { return viewer.ended(1) && host.ended(1); }));
    EXPECT_EQ(viewer.state(1), QStringLiteral("error"));
    EXPECT_EQ(viewer.reason(1), QStringLiteral("read_failed"));
    EXPECT_EQ(host.state(1), QStringLiteral("cancelled"));
    EXPECT_EQ(host.reason(1), QStringLiteral("by_peer"));
    EXPECT_TRUE(partial_files(dl_host).isEmpty());
}

TEST_F(Engines, ReleasingTheEnginesMidTransferRemovesThePartialFile) {
    start_both();
    stall_after(pair.first, 3);
    viewer.link->send_files({source("movie.mp4", random_bytes(1024 * 1024, 29))});
    const QString partial = dl_host + "/.movie.mp4.1.vurn-part";
    ASSERT_TRUE(wait_for([&] { return QFileInfo(partial).size() == 3 * protocol::FILE_CHUNK; }));
    // Neither engine is shut down or cancelled first: destroying them in the middle of the data
    // has to be enough. The cleanup runs on the network thread, so the folder may be looked at
    // only after the barrier.
    host.link.reset();
    viewer.link.reset();
    on_aio([] {});
    EXPECT_FALSE(QFileInfo::exists(partial));
    EXPECT_TRUE(QDir(dl_host).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// --- the sender's checks ---------------------------------------------------------------------

TEST_F(Engines, SendFilesRefusesWhatItCannotSendAndGoesOnWithTheRest) {
    auto raw = start_viewer_alone();
    const QString exact = src + "/exact.img";
    const QString over = src + "/over.img";
    for (const auto& [path, size] :
         {std::pair{exact, protocol::FILE_MAX}, std::pair{over, protocol::FILE_MAX + 1}}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(size)); // sparse: nothing is written
    }
    QDir().mkpath(src + "/folder");
    // One call mixes three files that can't be sent with two that can. The errors come back at
    // once, in the order of the paths, and the good files still go into the queue.
    const QStringList errors = viewer.link->send_files(
        {src + "/missing.txt", src + "/folder", over, exact, source("ok.txt", "ok")});
    EXPECT_EQ(errors,
              (QStringList{i18n::tr("{name}: файлът не се отвори.", {{"name", "missing.txt"}}),
                           i18n::tr("{name}: само файлове, не папки.", {{"name", "folder"}}),
                           i18n::tr("{name}: по-голям от 2 GB.", {{"name", "over.img"}})}));
    // The accepted ones got ids 1 and 3, in order; the first is offered with its full size.
    ASSERT_TRUE(wait_for([&] { return raw->of("offer").size() == 1; }));
    const QJsonObject offer = raw->of("offer")[0];
    EXPECT_EQ(offer.value("id").toInteger(), 1);
    EXPECT_EQ(offer.value("name").toString(), QStringLiteral("exact.img"));
    // The limit is inclusive: a file of exactly FILE_MAX bytes is offered, and the one a single
    // byte longer is among the errors above.
    EXPECT_EQ(offer.value("size").toInteger(), protocol::FILE_MAX);
    EXPECT_FALSE(offer.contains("mime"));
    ASSERT_TRUE(wait_for([&] { return viewer.state(3) == "queued"; }));
    EXPECT_EQ(viewer.last(3).value("name").toString(), QStringLiteral("ok.txt"));
}

TEST_F(Engines, ARepeatedAcceptStartsNothingMore) {
    auto raw = start_viewer_alone();
    const QByteArray data = random_bytes(300000, 31);
    viewer.link->send_files({source("twice.bin", data)});
    ASSERT_TRUE(wait_for([&] { return raw->of("offer").size() == 1; }));
    // Two accepts in a row for one id. The second finds the transfer already started and must not
    // begin the file again or send a second "end".
    raw->send({{"t", "accept"}, {"id", 1}});
    raw->send({{"t", "accept"}, {"id", 1}});
    ASSERT_TRUE(wait_for([&] { return raw->of("end").size() == 1; }));
    on_aio([] {});
    // If the second accept had started the data over, more than 300000 bytes would have been
    // collected for this id.
    EXPECT_EQ(raw->bytes(1).size(), data.size());
    EXPECT_TRUE(raw->bytes(1) == data);
    EXPECT_EQ(raw->of("end")[0].value("sha256").toString(), sha256_hex(data));
    ASSERT_TRUE(wait_for([&] { return viewer.state(1) == "verifying"; }));
    // The name in the answer differs from the one offered, as when the receiver had to rename the
    // file. For the sender this is still a plain success.
    raw->send({{"t", "done"}, {"id", 1}, {"name", "twice (1).bin"}});
    ASSERT_TRUE(wait_for([&] { return viewer.ended(1); }));
    EXPECT_EQ(viewer.state(1), QStringLiteral("done"));
}

TEST_F(Engines, TheReceiversErrorEndsTheSenderWithItsReason) {
    auto raw = start_viewer_alone();
    viewer.link->send_files({source("a.bin", "abc"), source("b.bin", "def")});
    ASSERT_TRUE(wait_for([&] { return raw->of("offer").size() == 1; }));
    raw->send({{"t", "accept"}, {"id", 1}});
    ASSERT_TRUE(wait_for([&] { return raw->of("end").size() == 1; }));
    // The reason comes from the other side and can be any text. 50 letters go in and 30 are kept,
    // so a peer can't fill the snapshots with long texts.
    raw->send({{"t", "error"}, {"id", 1}, {"reason", QString(50, 'z')}});
    ASSERT_TRUE(wait_for([&] { return viewer.ended(1) && raw->of("offer").size() == 2; }));
    EXPECT_EQ(viewer.state(1), QStringLiteral("error"));
    EXPECT_EQ(viewer.reason(1), QString(30, 'z')) << "cut to 30 characters";
    raw->send({{"t", "accept"}, {"id", 3}});
    ASSERT_TRUE(wait_for([&] { return raw->of("end").size() == 2; }));
    // An error without a reason gives "failed", so the reason of a failed transfer is never empty
    // here.
    raw->send({{"t", "error"}, {"id", 3}});
    ASSERT_TRUE(wait_for([&] { return viewer.ended(3); }));
    EXPECT_EQ(viewer.reason(3), QStringLiteral("failed"));
}

// --- what the receiver accepts from a peer ----------------------------------------------------

struct OfferCase {
    const char* name;
    QJsonObject offer;
    const char* answer; // the reject reason, "" for offer_in, nullptr for no answer at all
};

class Offers : public Engines, public testing::WithParamInterface<OfferCase> {};

TEST_P(Offers, ChecksInOrder) {
    auto raw = start_host_alone();
    const OfferCase& c = GetParam();
    raw->send(c.offer);
    // A later valid offer from the same peer shows that everything before it was handled.
    raw->send({{"t", "request"}});
    // The channel keeps the order, so once the request has been reported, the offer before it has
    // been dealt with. The barrier and the short wait then leave time for answers and signals.
    // Without this marker, "no answer" could just mean "not yet".
    ASSERT_TRUE(wait_for([&] { return host.requested == 1; }));
    on_aio([] {});
    wait_for([] { return false; }, 20ms);
    const auto rejects = raw->of("reject");
    // The null case has to be tested first: a QByteArray made from a null pointer is empty too,
    // and the next branch would take it for an accepted offer.
    if (!c.answer) {
        EXPECT_TRUE(raw->messages().empty());
        EXPECT_TRUE(host.offers.empty());
        EXPECT_TRUE(host.snaps.empty());
    } else if (QByteArray(c.answer).isEmpty()) {
        EXPECT_TRUE(rejects.empty());
        ASSERT_EQ(host.offers.size(), 1u);
        EXPECT_EQ(host.offers[0].value("size").toInteger(), c.offer.value("size").toInteger());
        EXPECT_EQ(host.state(host.offers[0].value("id").toInteger()), QStringLiteral("offered"));
    } else {
        ASSERT_EQ(rejects.size(), 1u);
        EXPECT_EQ(rejects[0].value("reason").toString(), QString(c.answer));
        EXPECT_EQ(rejects[0].value("id").toInteger(), c.offer.value("id").toInteger());
        EXPECT_TRUE(host.offers.empty());
        EXPECT_TRUE(host.snaps.empty()) << "a refused offer makes no transfer";
    }
}

// The limit is 2^31 = 2147483648 bytes and inclusive, so one more is "too_big". A size that isn't
// a whole number from 0 up is answered with "bad_name". An id that is missing, not a positive
// whole number, or even, which is the host's own kind, gets no answer at all. A missing name is no
// obstacle.
INSTANTIATE_TEST_SUITE_P(
    Cases, Offers,
    testing::Values(
        OfferCase{"valid", {{"t", "offer"}, {"id", 1}, {"name", "a.txt"}, {"size", 10}}, ""},
        OfferCase{"exactly_the_limit",
                  {{"t", "offer"}, {"id", 5}, {"name", "a"}, {"size", 2147483648.0}},
                  ""},
        OfferCase{"above_the_limit",
                  {{"t", "offer"}, {"id", 5}, {"name", "a"}, {"size", 2147483649.0}},
                  "too_big"},
        OfferCase{
            "text_size", {{"t", "offer"}, {"id", 1}, {"name", "a"}, {"size", "10"}}, "bad_name"},
        OfferCase{
            "negative_size", {{"t", "offer"}, {"id", 1}, {"name", "a"}, {"size", -1}}, "bad_name"},
        OfferCase{"fractional_size",
                  {{"t", "offer"}, {"id", 1}, {"name", "a"}, {"size", 1.5}},
                  "bad_name"},
        OfferCase{"missing_size", {{"t", "offer"}, {"id", 1}, {"name", "a"}}, "bad_name"},
        OfferCase{"missing_name_is_fine", {{"t", "offer"}, {"id", 1}, {"size", 3}}, ""},
        OfferCase{"id_zero", {{"t", "offer"}, {"id", 0}, {"name", "a"}, {"size", 1}}, nullptr},
        OfferCase{"negative_id", {{"t", "offer"}, {"id", -3}, {"name", "a"}, {"size", 1}}, nullptr},
        OfferCase{"text_id", {{"t", "offer"}, {"id", "3"}, {"name", "a"}, {"size", 1}}, nullptr},
        OfferCase{
            "fractional_id", {{"t", "offer"}, {"id", 2.5}, {"name", "a"}, {"size", 1}}, nullptr},
        OfferCase{
            "own_parity_id", {{"t", "offer"}, {"id", 4}, {"name", "a"}, {"size", 1}}, nullptr},
        OfferCase{"no_id", {{"t", "offer"}, {"name", "a"}, {"size", 1}}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows one engine through four offers: id 1 waits, id 3 is refused as "busy" without being
// shown, id 1 sent again is ignored, and id 7 is shown as usual. The total of two rejects at the
// end proves that the repeated id got no answer.
TEST_F(Engines, ASecondOfferWhileOneWaitsIsBusyAndARepeatedIdGetsNoAnswer) {
    auto raw = start_host_alone();
    raw->send({{"t", "offer"}, {"id", 1}, {"name", "a"}, {"size", 1}});
    raw->send({{"t", "offer"}, {"id", 3}, {"name", "b"}, {"size", 1}});
    ASSERT_TRUE(wait_for([&] { return raw->of("reject").size() == 1; }));
    EXPECT_EQ(raw->of("reject")[0].value("id").toInteger(), 3);
    EXPECT_EQ(raw->of("reject")[0].value("reason").toString(), QStringLiteral("busy"));
    host.link->reject(1);
    ASSERT_TRUE(wait_for([&] { return raw->of("reject").size() == 2; }));
    EXPECT_EQ(raw->of("reject", 1)[0].value("reason").toString(), QStringLiteral("declined"));
    // Id 1 is known now: an offer that reuses it is ignored, a fresh one passes.
    raw->send({{"t", "offer"}, {"id", 1}, {"name", "again"}, {"size", 1}});
    raw->send({{"t", "offer"}, {"id", 7}, {"name", "c"}, {"size", 1}});
    ASSERT_TRUE(wait_for([&] { return host.offers.size() == 2; }));
    on_aio([] {});
    EXPECT_EQ(host.offers[1].value("id").toInteger(), 7);
    EXPECT_EQ(raw->of("reject").size(), 2u);
}

TEST_F(Engines, ADisabledEngineAnswersOffersNotReadyAndNothingElse) {
    auto raw = start_host_alone(false);
    EXPECT_FALSE(host.link->ready());
    // A disabled engine looks at little more than the id: a nonsense size and the host's own kind
    // of id (4) are both answered with "not_ready". A text as id leaves nothing to answer to, so
    // it is dropped, and so is the request.
    raw->send({{"t", "offer"}, {"id", 1}, {"name", "a"}, {"size", "not even a number"}});
    raw->send({{"t", "offer"}, {"id", "x"}, {"name", "a"}, {"size", 1}});
    raw->send({{"t", "request"}});
    raw->send({{"t", "offer"}, {"id", 4}, {"name", "a"}, {"size", 1}});
    ASSERT_TRUE(wait_for([&] { return raw->of("reject").size() == 2; }));
    on_aio([] {});
    EXPECT_EQ(raw->of("reject", 1)[0].value("reason").toString(), QStringLiteral("not_ready"));
    EXPECT_EQ(raw->of("reject", 4)[0].value("reason").toString(), QStringLiteral("not_ready"));
    EXPECT_EQ(raw->messages().size(), 2u);
    EXPECT_EQ(host.requested, 0);
    EXPECT_TRUE(host.offers.empty());

    host.link->set_enabled(true);
    EXPECT_TRUE(host.link->ready());
    // Enabling is enough, with no new channel or engine. Nothing from the disabled time is brought
    // back: the single offer is the one with id 9.
    raw->send({{"t", "offer"}, {"id", 9}, {"name", "a"}, {"size", 1}});
    ASSERT_TRUE(wait_for([&] { return host.offers.size() == 1; }));
}

TEST_F(Engines, TheReceiverKeepsOnlyItsPeersChunksAndTakesAnUpperCaseDigest) {
    auto raw = start_host_alone();
    const QByteArray data = random_bytes(100000, 37);
    raw->send({{"t", "offer"}, {"id", 3}, {"name", "a.bin"}, {"size", double(data.size())}});
    ASSERT_TRUE(wait_for([&] { return host.offers.size() == 1; }));
    host.link->accept(3);
    host.link->accept(3);
    ASSERT_TRUE(wait_for([&] { return host.state(3) == "receiving"; }));
    on_aio([] {});
    EXPECT_EQ(raw->of("accept").size(), 1u) << "a repeated accept sends nothing";
    // Noise: the host's own parity, an unknown id, another magic, too short.
    raw->send_binary(protocol::pack_chunk(2, "own parity"));
    raw->send_binary(protocol::pack_chunk(5, "unknown"));
    // The lengths are given because the packets contain zero bytes, where a plain C string would
    // end. This one has 4 bytes of magic, 4 of id (3, the transfer under way) and 3 of data, so
    // only the magic keeps it out. The next one ends before its id is complete.
    raw->send_binary(QByteArray("VUFX\0\0\0\3bad", 11));
    raw->send_binary(QByteArray("VUFD\0\0\0", 7));
    raw->send_file(3, data);
    // The digest is sent in upper case and has to match all the same. The match also shows that
    // the noise before it changed neither the length nor the content of the file.
    raw->send({{"t", "end"}, {"id", 3}, {"sha256", sha256_hex(data).toUpper()}});
    ASSERT_TRUE(wait_for([&] { return host.ended(3); }));
    EXPECT_EQ(host.state(3), QStringLiteral("done"));
    EXPECT_EQ(read_file(dl_host + "/a.bin"), data);
    ASSERT_TRUE(wait_for([&] { return raw->of("done").size() == 1; }));
    EXPECT_EQ(raw->of("done")[0].value("name").toString(), QStringLiteral("a.bin"));
}

struct BadEndCase {
    const char* name;
    qint64 sent;           // bytes sent of the 50000 offered
    const char* digest_of; // "data" for the right digest, else the text itself
    const char* reason;
};

class BadEnd : public Engines, public testing::WithParamInterface<BadEndCase> {};

TEST_P(BadEnd, TheReceiverReportsTheFault) {
    auto raw = start_host_alone();
    const BadEndCase& c = GetParam();
    // More than the 50000 bytes offered, so that one buffer serves for the case that sends too
    // much.
    const QByteArray data = random_bytes(60000, 41);
    raw->send({{"t", "offer"}, {"id", 1}, {"name", "f.bin"}, {"size", 50000}});
    ASSERT_TRUE(wait_for([&] { return host.offers.size() == 1; }));
    host.link->accept(1);
    ASSERT_TRUE(wait_for([&] { return raw->of("accept").size() == 1; }));
    raw->send_file(1, data.left(c.sent));
    // With "data" the digest fits exactly what was sent, so in those cases only the length is
    // wrong. In the others the length is right and only the digest is wrong.
    const QString digest =
        QByteArray(c.digest_of) == "data" ? sha256_hex(data.left(c.sent)) : QString(c.digest_of);
    raw->send({{"t", "end"}, {"id", 1}, {"sha256", digest}});
    // The fault has to be reported on both sides: as the state of the receiver's own transfer and
    // as exactly one "error" message to the peer, with the same reason.
    ASSERT_TRUE(wait_for([&] { return host.ended(1) && raw->of("error").size() == 1; }));
    EXPECT_EQ(host.state(1), QStringLiteral("error"));
    EXPECT_EQ(host.reason(1), QString(c.reason));
    EXPECT_EQ(raw->of("error")[0].value("reason").toString(), QString(c.reason));
    EXPECT_TRUE(QDir(dl_host).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// One byte short and 10000 too many both give "size_mismatch". The wrong digest has the right
// form, 64 hex digits, and an empty one is treated as a mismatch too, not as permission to skip
// the check.
INSTANTIATE_TEST_SUITE_P(Cases, BadEnd,
                         testing::Values(BadEndCase{"short", 49999, "data", "size_mismatch"},
                                         BadEndCase{"too_many_bytes", 60000, "data",
                                                    "size_mismatch"},
                                         BadEndCase{"wrong_digest", 50000,
                                                    "00112233445566778899aabbccddeeff00112233445566"
                                                    "778899aabbccddeeff",
                                                    "hash_mismatch"},
                                         BadEndCase{"no_digest", 50000, "", "hash_mismatch"}),
                         [](const auto& info) { return std::string(info.param.name); });

// `offered` is the name the peer sends, and `saved` is the name expected both in the offer shown
// to the user and on disk.
struct EscapeCase {
    const char* name;
    QString offered;
    QString saved;
};

class Escape : public Engines, public testing::WithParamInterface<EscapeCase> {};

TEST_P(Escape, AnOfferedNameNeverLeavesTheDownloadFolder) {
    auto raw = start_host_alone();
    raw->send({{"t", "offer"}, {"id", 1}, {"name", GetParam().offered}, {"size", 4}});
    ASSERT_TRUE(wait_for([&] { return host.offers.size() == 1; }));
    // The name is already cleaned up in the offer, so the user is asked about the same name that
    // will be saved.
    EXPECT_EQ(host.offers[0].value("name").toString(), GetParam().saved);
    host.link->accept(1);
    ASSERT_TRUE(wait_for([&] { return raw->of("accept").size() == 1; }));
    raw->send_file(1, "evil");
    raw->send({{"t", "end"}, {"id", 1}, {"sha256", sha256_hex("evil")}});
    ASSERT_TRUE(wait_for([&] { return host.ended(1); }));
    EXPECT_EQ(host.state(1), QStringLiteral("done"));
    EXPECT_EQ(host.last(1).value("path").toString(), dl_host + "/" + GetParam().saved);
    // Lists hidden files as well, so a leftover partial file or a second copy would show. The two
    // checks below look at the parent and a sibling folder, the places the names with ".." aim at.
    // This test makes no source file, so both have to be empty.
    EXPECT_EQ(QDir(dl_host).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{GetParam().saved});
    EXPECT_EQ(QDir(tmp.path()).entryList(QDir::Files | QDir::Hidden), QStringList{})
        << "nothing beside the download folder";
    EXPECT_EQ(QDir(src).entryList(QDir::Files | QDir::Hidden), QStringList{});
}

// Both kinds of slash separate folders, and only the last part stays: "..\\..\\x" gives "x". When
// nothing but dots is left, the name becomes "file". A leading dot goes, so a received file can't
// look like a partial one, and a device name gets an underscore in front.
INSTANTIATE_TEST_SUITE_P(Cases, Escape,
                         testing::Values(EscapeCase{"parent", "../x", "x"},
                                         EscapeCase{"parent_backslashes", "..\\..\\x", "x"},
                                         EscapeCase{"into_a_sibling", "../src/y.txt", "y.txt"},
                                         EscapeCase{"absolute", "/etc/cron.d/job", "job"},
                                         EscapeCase{"only_dots", "..", "file"},
                                         EscapeCase{"hidden_partial_look_alike", ".x.1.vurn-part",
                                                    "x.1.vurn-part"},
                                         EscapeCase{"device", "../NUL", "_NUL"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- requests ----------------------------------------------------------------------------------

TEST_F(Engines, TwoRequestsWithinTheGapPassOne) {
    auto raw = start_host_alone();
    raw->send({{"t", "request"}});
    raw->send({{"t", "request"}});
    raw->send({{"t", "request_declined"}}); // not for a host
    // Serves as the marker: once this offer is reported, the two requests and the decline before
    // it have been handled, so the counters can be trusted.
    raw->send({{"t", "offer"}, {"id", 1}, {"name", "a"}, {"size", 1}});
    ASSERT_TRUE(wait_for([&] { return host.offers.size() == 1; }));
    on_aio([] {});
    wait_for([] { return false; }, 20ms);
    EXPECT_EQ(host.requested, 1);
    EXPECT_EQ(host.request_declined, 0);
    host.link->decline_request();
    ASSERT_TRUE(wait_for([&] { return raw->of("request_declined").size() == 1; }));
}

TEST_F(Engines, TheViewerAsksAndHearsTheDecline) {
    auto raw = start_viewer_alone();
    viewer.link->request();
    ASSERT_TRUE(wait_for([&] { return raw->of("request").size() == 1; }));
    // Sent before the decline on purpose: when the decline has been counted, this request has been
    // seen too, and it must not have raised the other counter.
    raw->send({{"t", "request"}}); // not for a viewer
    raw->send({{"t", "request_declined"}});
    ASSERT_TRUE(wait_for([&] { return viewer.request_declined == 1; }));
    EXPECT_EQ(viewer.requested, 0);
}

TEST_F(Engines, DroppedTextsGetNoAnswer) {
    auto raw = start_host_alone();
    const QString big =
        protocol::encode({{"t", "offer"}, {"id", 1}, {"name", QString(5000, 'a')}, {"size", 1}});
    // Makes sure that the text really is over the limit. If the limit grew, the test would
    // otherwise send an ordinary offer and check something else.
    ASSERT_GT(big.size(), protocol::FILE_TEXT_MAX);
    raw->send_text(big);
    // Three texts that fail at different points: no JSON, JSON that isn't an object, and an object
    // without a type.
    raw->send_text("not json");
    raw->send_text("[1,2]");
    raw->send_text("{\"id\":1}");
    // This text fits and is taken, and only its long name is shortened. It also checks the one
    // dropped for length: had offer 1 been taken, this one would have been refused as busy.
    raw->send({{"t", "offer"}, {"id", 3}, {"name", QString(390, 'b')}, {"size", 1}});
    ASSERT_TRUE(wait_for([&] { return host.offers.size() == 1; }));
    on_aio([] {});
    EXPECT_TRUE(raw->messages().empty());
    EXPECT_EQ(host.offers[0].value("id").toInteger(), 3);
    EXPECT_EQ(host.offers[0].value("name").toString().size(), protocol::FILE_NAME_MAX - 1);
}

// --- readiness and snapshots -----------------------------------------------------------------

TEST_F(Engines, ReadinessNeedsEnabledOpenAndForAViewerTheHostsCapability) {
    // Builds the engines by hand, without start_both(), because the channel has to stay closed for
    // the first check.
    attach(viewer,
           std::make_unique<FileLink>(recorded(pair.first, true), "viewer", options(dl_viewer)));
    attach(host,
           std::make_unique<FileLink>(recorded(pair.second, false), "host", options(dl_host)));
    std::vector<bool> seen;
    // Connected before the first set_enabled(), so that no report is missed. The readiness itself
    // is read directly after each step, without waiting for this signal.
    QObject::connect(viewer.link.get(), &FileLink::ready_changed, viewer.link.get(),
                     [&](bool r) { seen.push_back(r); });
    viewer.link->set_enabled(true, true);
    host.link->set_enabled(true);
    EXPECT_FALSE(viewer.link->ready()) << "channel closed";
    pair.open();
    EXPECT_TRUE(viewer.link->ready());
    EXPECT_TRUE(host.link->ready());
    viewer.link->set_enabled(true, false);
    EXPECT_FALSE(viewer.link->ready()) << "the host cannot take files";
    viewer.link->set_enabled(true);
    EXPECT_FALSE(viewer.link->ready()) << "remote_ok kept when not given";
    viewer.link->set_enabled(true, true);
    // The readiness changes three times up to here: true on opening, false without the host's
    // capability, true again. Waiting for five reports therefore counts on some that repeat the
    // same value.
    ASSERT_TRUE(wait_for([&] { return seen.size() >= 5; }));
    EXPECT_TRUE(seen.back());
    viewer.link->shutdown();
    ASSERT_TRUE(wait_for([&] { return !seen.back(); }));
    EXPECT_FALSE(viewer.link->ready());
}

TEST_F(Engines, ProgressSnapshotsAreThrottled) {
    start_both();
    // 16 MiB, so that the transfer passes through many chunks. One snapshot for each of them would
    // go far over the bound below.
    const qint64 size = 16 * 1024 * 1024;
    const auto started = std::chrono::steady_clock::now();
    viewer.link->send_files({source("big.bin", random_bytes(size, 43))});
    ASSERT_TRUE(wait_for([&] { return host.ended(1) && viewer.ended(1); }, 120s));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(host.state(1), QStringLiteral("done"));
    for (Side* side : {&viewer, &host}) {
        int progress = 0;
        for (const QJsonObject& s : side->snaps) {
            const QString st = s.value("state").toString();
            // Counts the snapshots of the running phase, the only ones that repeat. The bound uses
            // the time of the whole test, so a slow machine is allowed more of them: 2 seconds
            // give 1 + 8 + 1 = 10.
            progress += st == "sending" || st == "receiving";
        }
        // One per state change, at most four a second in between.
        EXPECT_LE(progress, 1 + 4 * seconds + 1) << seconds << " s";
        // Starts below zero so that a first snapshot with 0 bytes passes. There is just one
        // transfer in this test, so the snapshots need no filter by id.
        qint64 last = -1;
        for (const QJsonObject& s : side->snaps) {
            EXPECT_GE(s.value("done").toInteger(), last) << "progress never goes back";
            last = s.value("done").toInteger();
            EXPECT_GE(s.value("speed").toDouble(), 0.0);
        }
    }
}

// `samples` are pairs of milliseconds since the start and bytes done so far, a running total and
// not the amount since the last sample.
struct SpeedCase {
    const char* name;
    std::vector<std::pair<int, std::int64_t>> samples; // (ms, done)
    double expected;
};

class Speed : public testing::TestWithParam<SpeedCase> {};

TEST_P(Speed, SmoothedOverHalfSecondSamples) {
    files::SpeedMeter meter;
    // Uses made-up times, so the result is exact and doesn't depend on the machine. They start an
    // hour after the clock's zero, so no sample falls on the value of a default time_point.
    const auto zero = std::chrono::steady_clock::time_point{} + 1h;
    for (const auto& [ms, done] : GetParam().samples)
        meter.sample(zero + std::chrono::milliseconds(ms), done);
    EXPECT_DOUBLE_EQ(meter.speed, GetParam().expected);
}

// At 499 ms it is too early for a rate; at 500 ms, 1000 bytes give 2000 a second, taken as it is.
// Later rates are mixed, 0.6 of the old with 0.4 of the new: 1000 and 2000 give 1400. With samples
// every 300 ms the rate is taken at 600 (600 / 0.6 s = 1000), and 900 is too early again. A stall
// counts as a rate of 0, so 4000 falls to 2400.
INSTANTIATE_TEST_SUITE_P(
    Cases, Speed,
    testing::Values(
        SpeedCase{"first_sample_only_marks", {{0, 5000}}, 0},
        SpeedCase{"too_soon_after_the_mark", {{0, 0}, {499, 1000}}, 0},
        SpeedCase{"first_rate", {{0, 0}, {500, 1000}}, 2000},
        SpeedCase{"blended", {{0, 0}, {1000, 1000}, {2000, 3000}}, 0.6 * 1000 + 0.4 * 2000},
        SpeedCase{"short_gaps_accumulate", {{0, 0}, {300, 300}, {600, 600}, {900, 900}}, 1000},
        SpeedCase{"stall_brings_it_down", {{0, 0}, {1000, 4000}, {2000, 4000}}, 0.6 * 4000}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
