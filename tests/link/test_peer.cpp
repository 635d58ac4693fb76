// Two real peers on the network thread over 127.0.0.1.
#include "app/aio.h"
#include "app/appenv.h"
#include "link/peer.h"
#include "link/testing.h"
#include "support/loopback_peers.h"
#include "support/test_support.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <random>

namespace rtc {
// gtest finds PrintTo by argument-dependent lookup, so it must stand in the namespace of
// PeerState; failed state comparisons then print names instead of raw values.
inline void PrintTo(PeerState state, std::ostream* out) {
    *out << to_string(state);
}
} // namespace rtc

namespace {

using namespace std::chrono_literals;
using testing_support::loopback;
using testing_support::wait_for;

// Blocks until `fn` has run, which is why callers may capture their locals by reference. The void
// form below exists because a void call has no result to fetch.
template <class F> auto on_network(F fn) {
    return aio::call(std::move(fn)).result();
}
template <class F> void on_network_void(F fn) {
    aio::call(std::move(fn)).waitForFinished();
}

QByteArray sha(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// Registered during static initialization, so it is set up before the first test runs; gtest owns
// and deletes the object. The pointer is only there to give the call a place at namespace scope.
const auto* const no_stun = testing::AddGlobalTestEnvironment(new testing_support::NoStun);

// What one peer reported, in arrival order (GUI thread), plus file-channel messages (network
// thread, hence the lock).
struct Record {
    std::vector<QJsonObject> ctl;
    std::vector<QByteArray> frames;
    std::vector<QString> closed;
    std::vector<QString> failed;
    std::vector<bool> file_open;
    // A count, so that a second `connected` signal shows up: both_connected() asks for exactly 1.
    int connected = 0;
    std::optional<QJsonObject> description;
    std::mutex lock;
    std::vector<rtc::FileMessage> files;

    // The peer itself is the context object, so destroying it drops the connections. The lambdas
    // and the file handler keep `this`, so a Record must stay at its address and outlive the peer
    // it is attached to.
    void attach(rtc::Peer& p) {
        QObject::connect(&p, &rtc::Peer::ctl_message, &p,
                         [this](const QJsonObject& m) { ctl.push_back(m); });
        QObject::connect(&p, &rtc::Peer::frame_packet, &p,
                         [this](const QByteArray& d) { frames.push_back(d); });
        QObject::connect(&p, &rtc::Peer::closed, &p,
                         [this](const QString& r) { closed.push_back(r); });
        QObject::connect(&p, &rtc::Peer::failed, &p,
                         [this](const QString& e) { failed.push_back(e); });
        QObject::connect(&p, &rtc::Peer::file_open, &p,
                         [this](bool open) { file_open.push_back(open); });
        QObject::connect(&p, &rtc::Peer::connected, &p, [this] { connected++; });
        QObject::connect(&p, &rtc::Peer::local_description, &p,
                         [this](const QJsonObject& d) { description = d; });
        p.set_file_handler([this](const rtc::FileMessage& m) {
            std::lock_guard guard(lock);
            files.push_back(m);
        });
    }
    // Takes the lock itself, and std::mutex is not recursive, so it must not be called while
    // holding `lock`.
    size_t file_count() {
        std::lock_guard guard(lock);
        return files.size();
    }
};

QJsonObject with_sdp(QJsonObject d, const std::function<QString(QString)>& edit) {
    d["sdp"] = edit(d["sdp"].toString());
    return d;
}

// A viewer (offerer) and a host (answerer); `edit_offer` and `edit_answer` tamper with the
// descriptions on their way.
struct Link {
    // Members are destroyed in reverse order, which would free the Records before the peers that
    // write to them; ~Link therefore resets the peers itself.
    std::unique_ptr<rtc::Peer> viewer, host;
    Record v, h;

    explicit Link(rtc::PeerOptions viewer_options = loopback(),
                  rtc::PeerOptions host_options = loopback())
        : viewer(std::make_unique<rtc::Peer>(QJsonArray{}, viewer_options)),
          host(std::make_unique<rtc::Peer>(QJsonArray{}, host_options)) {
        v.attach(*viewer);
        h.attach(*host);
    }

    // Returns once the answer is handed over, not once the link is up: callers wait for the
    // outcome they expect. A failed ASSERT leaves only this function, and the test goes on to its
    // own wait.
    void connect(const std::function<QString(QString)>& edit_offer = {},
                 const std::function<QString(QString)>& edit_answer = {}) {
        viewer->create_offer();
        ASSERT_TRUE(wait_for([&] { return v.description.has_value(); }));
        QJsonObject offer = *v.description;
        if (edit_offer)
            offer = with_sdp(offer, edit_offer);
        host->accept_offer(offer);
        ASSERT_TRUE(wait_for([&] { return h.description.has_value(); }));
        QJsonObject answer = *h.description;
        if (edit_answer)
            answer = with_sdp(answer, edit_answer);
        viewer->accept_answer(answer);
    }

    bool both_connected() const { return v.connected == 1 && h.connected == 1; }

    ~Link() {
        // The datagram filter is shared by both peers and by later tests. Clearing it first lets
        // the closing traffic through and keeps it from the next test.
        on_network_void([] { rtc::set_datagram_filter({}); });
        viewer.reset();
        host.reset();
        // Nothing outlives the peers: agents, associations and stacks are all released.
        int agents = -1, associations = -1, stacks = -1;
        // Resetting a peer may return before the network thread has let go of everything, so the
        // counts are polled. One call reads all three on that thread, giving values of the same
        // moment; the initial -1 could not pass for released.
        wait_for([&] {
            on_network_void([&] {
                agents = rtc::ice_live_agents();
                associations = rtc::sctp_live_associations();
                stacks = rtc::live_connections();
            });
            return agents == 0 && associations == 0 && stacks == 0;
        });
        EXPECT_EQ(agents, 0);
        EXPECT_EQ(associations, 0);
        EXPECT_EQ(stacks, 0);
    }
};

TEST(Peer, OfferAndAnswerCarryEveryCandidateAndTheRoles) {
    Link link;
    link.connect();
    const QString offer = link.v.description->value("sdp").toString();
    const QString answer = link.h.description->value("sdp").toString();
    EXPECT_EQ(link.v.description->value("type").toString(), QStringLiteral("offer"));
    EXPECT_EQ(link.h.description->value("type").toString(), QStringLiteral("answer"));
    EXPECT_TRUE(offer.contains("a=setup:actpass"));
    EXPECT_TRUE(answer.contains("a=setup:active"));
    EXPECT_TRUE(offer.contains(" 127.0.0.1 ")) << offer.toStdString();
    EXPECT_TRUE(offer.contains("a=end-of-candidates"));
    ASSERT_TRUE(wait_for([&] { return link.both_connected(); }));
    EXPECT_TRUE(wait_for([&] { return link.viewer->file_ready() && link.host->file_ready(); }));
    // The signal is queued to this thread; the ready flags are published before it.
    EXPECT_TRUE(wait_for([&] { return !link.v.file_open.empty() && !link.h.file_open.empty(); }));
    // The whole history is compared: a single `true` means the channel opened once and has not
    // dropped since.
    EXPECT_EQ(link.v.file_open, std::vector<bool>{true});
    EXPECT_EQ(link.h.file_open, std::vector<bool>{true});
}

enum class Kind { CtlText, FrameBinary, FileText, FileBinary };

struct SizeCase {
    const char* name;
    Kind kind;
    qsizetype size;
};

// A control message whose encoded form is exactly `size` bytes.
QJsonObject padded(qsizetype size) {
    // The compact form {"t":"x","p":""} takes 16 bytes, so the filler makes up the rest: size 1172
    // gives 1156 letters. Sizes below 16 cannot be met, and the caller raises them.
    return QJsonObject{{"t", "x"}, {"p", QString(size - 16, QLatin1Char('a'))}};
}

QByteArray pattern(qsizetype size, int seed) {
    QByteArray out(size, '\0');
    // i * 131 alone repeats every 256 bytes; adding i / 4099 shifts the sequence by one at each
    // multiple of 4099, so lost, repeated or swapped pieces change the hash. With seed 1, byte
    // 4099 is 139 where the plain sequence would have 138.
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((i * 131 + seed + i / 4099) & 0xff);
    return out;
}

// Only lower-case ASCII, so the UTF-8 form has exactly `size` bytes.
QString text_pattern(qsizetype size) {
    QString out(size, QLatin1Char('a'));
    for (qsizetype i = 0; i < size; ++i)
        out[i] = QLatin1Char(char('a' + (i * 7 + i / 1009) % 26));
    return out;
}

class Integrity : public testing::TestWithParam<SizeCase> {};

// Each kind sends the message under test and then a short second one on the same channel. Waiting
// for two and then asserting exactly two, in order, shows that the first came neither split nor
// doubled nor late.
TEST_P(Integrity, EachMessageArrivesWholeOnceAndInOrder) {
    Link link;
    link.connect();
    ASSERT_TRUE(wait_for([&] { return link.both_connected() && link.host->file_ready(); }));
    const SizeCase c = GetParam();
    QByteArray first, second;
    switch (c.kind) {
    case Kind::CtlText: {
        // The smallest control message is 16 bytes ({"t":"x","p":""}).
        const QJsonObject a = padded(std::max<qsizetype>(c.size, 16));
        const QJsonObject b{{"t", "after"}};
        link.viewer->send_ctl(a);
        link.viewer->send_ctl(b);
        ASSERT_TRUE(wait_for([&] { return link.h.ctl.size() >= 2; }, 60s));
        ASSERT_EQ(link.h.ctl.size(), 2u);
        EXPECT_EQ(sha(QJsonDocument(link.h.ctl[0]).toJson()), sha(QJsonDocument(a).toJson()));
        EXPECT_EQ(link.h.ctl[1], b);
        return;
    }
    case Kind::FrameBinary: {
        first = pattern(c.size, 1);
        second = pattern(3, 2);
        // The host's stream thread sends frames; the viewer receives them.
        EXPECT_TRUE(link.host->send_frame(first));
        EXPECT_TRUE(link.host->send_frame(second));
        ASSERT_TRUE(wait_for([&] { return link.v.frames.size() >= 2; }, 60s));
        ASSERT_EQ(link.v.frames.size(), 2u);
        EXPECT_EQ(link.v.frames[0].size(), first.size());
        EXPECT_EQ(sha(link.v.frames[0]), sha(first));
        EXPECT_EQ(link.v.frames[1].size(), second.size());
        EXPECT_EQ(sha(link.v.frames[1]), sha(second));
        return;
    }
    case Kind::FileText:
    case Kind::FileBinary: {
        const bool text = c.kind == Kind::FileText;
        const QString t1 = text_pattern(c.size), t2 = QStringLiteral("end");
        const QByteArray b1 = pattern(c.size, 3), b2 = pattern(5, 4);
        rtc::Peer* viewer = link.viewer.get();
        // send_file_raw() is called on the network thread, with both sends in one call there. &&
        // stops after a refused first message, and the EXPECT then reports it.
        EXPECT_TRUE(on_network([&] {
            return text ? viewer->send_file_raw(t1) && viewer->send_file_raw(t2)
                        : viewer->send_file_raw(b1) && viewer->send_file_raw(b2);
        }));
        ASSERT_TRUE(wait_for([&] { return link.h.file_count() >= 2; }, 60s));
        // Held to the end of the case because the file handler appends under the same lock.
        std::lock_guard guard(link.h.lock);
        ASSERT_EQ(link.h.files.size(), 2u);
        if (text) {
            // Text and binary must keep their type even at size 0, where the contents could not
            // tell them apart. The ASSERT also keeps std::get from throwing.
            ASSERT_TRUE(std::holds_alternative<QString>(link.h.files[0]));
            EXPECT_EQ(sha(std::get<QString>(link.h.files[0]).toUtf8()), sha(t1.toUtf8()));
            EXPECT_EQ(sha(std::get<QString>(link.h.files[1]).toUtf8()), sha(t2.toUtf8()));
        } else {
            ASSERT_TRUE(std::holds_alternative<QByteArray>(link.h.files[0]));
            EXPECT_EQ(sha(std::get<QByteArray>(link.h.files[0])), sha(b1));
            EXPECT_EQ(sha(std::get<QByteArray>(link.h.files[1])), sha(b2));
        }
        return;
    }
    }
}

std::vector<SizeCase> size_cases() {
    // Neighbours such as 65536 and 65537 sit on either side of a power of two, 1048583 is 1 MiB
    // plus 7, so not a round multiple, and 8,000,000 equals rtc::MAX_MESSAGE, the longest message
    // taken.
    const std::pair<const char*, qsizetype> sizes[] = {{"0", 0},
                                                       {"1", 1},
                                                       {"1172", 1172},
                                                       {"1173", 1173},
                                                       {"65536", 65536},
                                                       {"65537", 65537},
                                                       {"262144", 262144},
                                                       {"1MiB_7", 1048583},
                                                       {"8000000", 8'000'000}};
    const std::pair<const char*, Kind> kinds[] = {{"ctl_text", Kind::CtlText},
                                                  {"frame_binary", Kind::FrameBinary},
                                                  {"file_text", Kind::FileText},
                                                  {"file_binary", Kind::FileBinary}};
    // SizeCase keeps a bare char pointer, so the strings must live as long as the test run and
    // must not move. 4 kinds times 9 sizes make 36 names; growing past the reserved 64 would
    // reallocate and could leave the earlier pointers dangling.
    static std::vector<std::string> names;
    names.reserve(64);
    std::vector<SizeCase> out;
    for (const auto& [kind_name, kind] : kinds)
        for (const auto& [size_name, size] : sizes) {
            names.push_back(std::string(kind_name) + "_" + size_name);
            out.push_back({names.back().c_str(), kind, size});
        }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Sizes, Integrity, testing::ValuesIn(size_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct LimitCase {
    const char* name;
    std::int64_t viewer_limit; // what the viewer's peer accepts and advertises
    const char* stated;        // replaces the offer's max-message-size line; null: kept
    std::int64_t host_sees;    // max_message_size() on the host
    bool takes_300k;           // a 300,000-byte frame message goes through
};

class MessageLimit : public testing::TestWithParam<LimitCase> {};

// The host learns the viewer's limit from its offer; a frame message over it is refused and
// counted (logged once), and the link goes on.
TEST_P(MessageLimit, HostLearnsItAndRefusesLongerFrames) {
    const LimitCase& c = GetParam();
    // Declared before the link so that it catches the peers' messages from the start.
    testing_support::LogCapture log;
    rtc::PeerOptions viewer_options = loopback();
    viewer_options.receive_limit = c.viewer_limit;
    Link link(viewer_options);
    // Null leaves the offer alone, an empty string removes the line, and other text replaces it.
    // The pattern takes the line break too, so a replacement must bring its own "\r\n".
    link.connect([&](QString sdp) {
        if (c.stated)
            sdp.replace(QRegularExpression("a=max-message-size:\\d+\r\n"),
                        QString::fromLatin1(c.stated));
        return sdp;
    });
    ASSERT_TRUE(wait_for([&] { return link.both_connected(); }));
    EXPECT_EQ(link.host->max_message_size(), c.host_sees);
    EXPECT_EQ(link.viewer->max_message_size(), 3 * rtc::MAX_MESSAGE) << "the host's own";

    const QByteArray big = pattern(300'000, 4);
    // Two sends tell counting from logging: a refusing link counts 2 and logs 1.
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(link.host->send_frame(big)) << "posted; the channel decides";
    EXPECT_TRUE(link.host->send_frame(QByteArray("next")));
    // "next" is short enough for each limit and travels behind the big frames on the same channel,
    // so once it is here their fate is settled: 3 frames in all, or 1.
    ASSERT_TRUE(wait_for([&] { return !link.v.frames.empty() && link.v.frames.back() == "next"; }));
    EXPECT_EQ(link.v.frames.size(), c.takes_300k ? 3u : 1u);
    EXPECT_EQ(link.host->frames_refused(), c.takes_300k ? 0 : 2);
    EXPECT_EQ(log.count(QStringLiteral("frame send: not accepted")), c.takes_300k ? 0 : 1);
}

// A stated 0 means no limit, so 300,000 bytes pass although `host_sees` is 0; a missing line means
// 65536, and they do not.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageLimit,
    testing::Values(LimitCase{"ours", 3 * rtc::MAX_MESSAGE, nullptr, 3 * rtc::MAX_MESSAGE, true},
                    LimitCase{"browser", 262144, nullptr, 262144, false},
                    LimitCase{"no_limit", 3 * rtc::MAX_MESSAGE, "a=max-message-size:0\r\n", 0,
                              true},
                    LimitCase{"unstated_is_64k", 3 * rtc::MAX_MESSAGE, "", 65536, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Peer, OversizedMessageIsDroppedWithTheWarning) {
    testing_support::LogCapture log;
    Link link;
    link.connect();
    ASSERT_TRUE(wait_for([&] { return link.both_connected(); }));
    // One byte over MAX_MESSAGE but well under the 3 * MAX_MESSAGE that loopback peers advertise,
    // so the sender lets it go and the receiver drops it. The link must survive, which "next"
    // shows.
    EXPECT_TRUE(link.host->send_frame(QByteArray(rtc::MAX_MESSAGE + 1, 'x')));
    EXPECT_TRUE(link.host->send_frame(QByteArray("next")));
    ASSERT_TRUE(wait_for([&] { return !link.v.frames.empty(); }, 60s));
    EXPECT_EQ(link.v.frames.front(), QByteArray("next"));
    EXPECT_EQ(log.count(QStringLiteral("Съобщение от 8000001 байта — отхвърлено")), 1);
}

TEST(Peer, CtlDuringAnEightMegabyteFrameArrivesIntact) {
    Link link;
    link.connect();
    ASSERT_TRUE(wait_for([&] { return link.both_connected(); }));
    const QByteArray big = pattern(8'000'000, 9);
    const QJsonObject hello{{"t", "hello"}, {"name", "Офис"}};
    EXPECT_TRUE(link.host->send_frame(big));
    link.host->send_ctl(hello);
    ASSERT_TRUE(wait_for([&] { return link.v.frames.size() == 1 && link.v.ctl.size() == 1; }, 60s));
    EXPECT_EQ(link.v.ctl[0], hello);
    EXPECT_EQ(sha(link.v.frames[0]), sha(big));
}

TEST(Peer, FrameBufferRisesUnderLoadAndDrainsToZeroWithoutHoldingCtl) {
    Link link;
    link.connect();
    ASSERT_TRUE(wait_for([&] { return link.both_connected(); }));
    const QByteArray chunk = pattern(256 * 1024, 5);
    constexpr int COUNT = 40;
    qint64 peak = 0;
    // 40 frames of 256 KiB make 10,485,760 bytes, queued faster than the link drains them, so
    // congested() must be true right after the loop.
    for (int i = 0; i < COUNT; ++i)
        ASSERT_TRUE(link.host->send_frame(chunk));
    EXPECT_TRUE(link.host->congested());
    link.host->send_ctl(QJsonObject{{"t", "ping"}});
    size_t frames_when_ctl = 0;
    ASSERT_TRUE(wait_for(
        [&] {
            peak = std::max(peak, link.host->buffered());
            // Stores the number of frames plus one, so that 0 can mean "not seen yet": with 12
            // frames in when ctl shows up it keeps 13, and the check below compares 12 with 40.
            if (link.v.ctl.size() == 1 && frames_when_ctl == 0)
                frames_when_ctl = link.v.frames.size() + 1;
            return link.v.frames.size() == COUNT;
        },
        90s));
    EXPECT_GT(peak, rtc::BUFFER_HIGH);
    ASSERT_EQ(link.v.ctl.size(), 1u);
    EXPECT_LT(frames_when_ctl - 1, size_t(COUNT)) << "ctl waited for every frame";
    EXPECT_TRUE(wait_for([&] { return link.host->buffered() == 0; }));
    EXPECT_EQ(link.host->buffered(), 0);
    EXPECT_FALSE(link.host->congested());
}

struct CloseCase {
    const char* name;
    bool viewer_closes; // the viewer is the DTLS server, the host the client
};

class CloseMatrix : public testing::TestWithParam<CloseCase> {};

TEST_P(CloseMatrix, BothSidesReachClosedOnceWithTheFirstReason) {
    Link link;
    link.connect();
    ASSERT_TRUE(wait_for([&] { return link.both_connected(); }));
    rtc::Peer& closer = GetParam().viewer_closes ? *link.viewer : *link.host;
    Record& mine = GetParam().viewer_closes ? link.v : link.h;
    Record& theirs = GetParam().viewer_closes ? link.h : link.v;
    // The bye goes out before close() so that it is still delivered; it is what carries the reason
    // across. The other side's own `closed` says only "closed", and the second close() must not
    // replace "user".
    closer.send_ctl(QJsonObject{{"t", "bye"}, {"reason", "user"}});
    closer.close(QStringLiteral("user"));
    closer.close(QStringLiteral("second"));
    ASSERT_TRUE(wait_for([&] { return !mine.closed.empty() && !theirs.closed.empty(); }));
    EXPECT_FALSE(closer.file_ready());
    // Late events must not add a second `closed`.
    QElapsedTimer settle;
    settle.start();
    // Used as a pause of half a second in which signals can still arrive; the result does not
    // matter.
    wait_for([&] { return settle.elapsed() > 500; });
    EXPECT_EQ(mine.closed, std::vector<QString>{"user"});
    EXPECT_EQ(theirs.closed, std::vector<QString>{"closed"});
    EXPECT_EQ(link.viewer->state(), rtc::PeerState::Closed);
    EXPECT_EQ(link.host->state(), rtc::PeerState::Closed);
    ASSERT_EQ(theirs.ctl.size(), 1u) << "the bye left before closing";
    EXPECT_EQ(theirs.ctl[0]["t"].toString(), QStringLiteral("bye"));
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseMatrix,
                         testing::Values(CloseCase{"viewer_closes_dtls_server", true},
                                         CloseCase{"host_closes_dtls_client", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Peer, DestroyedPeerEndsTheOtherSide) {
    Link link;
    link.connect();
    ASSERT_TRUE(wait_for([&] { return link.both_connected(); }));
    link.host.reset();
    ASSERT_TRUE(wait_for([&] { return !link.v.closed.empty(); }, 30s));
    EXPECT_EQ(link.v.closed.size(), 1u);
    EXPECT_TRUE(link.h.closed.empty()) << "a destroyed peer emits nothing";
}

// One second of silence turns a peer Disconnected, and a grace of four more makes it fail. The gap
// leaves a test time to restore traffic in between.
rtc::PeerOptions quick() {
    rtc::PeerOptions o = loopback();
    o.silence = 1000ms;
    o.disconnect_grace = 4000ms;
    return o;
}

TEST(Peer, VanishedPeerFailsAfterTheGrace) {
    Link link(quick(), quick());
    link.connect();
    ASSERT_TRUE(wait_for([&] { return link.both_connected(); }));
    // A filter that returns true drops the datagram, so from here on neither side hears the other,
    // not even a goodbye; each has to give up alone.
    on_network_void(
        [] { rtc::set_datagram_filter([](const char*, std::size_t) { return true; }); });
    ASSERT_TRUE(wait_for([&] { return !link.v.closed.empty() && !link.h.closed.empty(); }, 40s));
    EXPECT_EQ(link.v.closed, std::vector<QString>{"failed"});
    EXPECT_EQ(link.h.closed, std::vector<QString>{"failed"});
}

TEST(Peer, ShortSilenceWithinTheGraceKeepsTheSession) {
    Link link(quick(), quick());
    link.connect();
    ASSERT_TRUE(wait_for([&] { return link.both_connected(); }));
    const auto both = [&](rtc::PeerState s) {
        return link.viewer->state() == s && link.host->state() == s;
    };
    ASSERT_TRUE(wait_for([&] { return both(rtc::PeerState::Connected); }));
    on_network_void(
        [] { rtc::set_datagram_filter([](const char*, std::size_t) { return true; }); });
    // Both sides notice the silence before traffic comes back.
    ASSERT_TRUE(wait_for([&] { return both(rtc::PeerState::Disconnected); }, 10s));
    on_network_void([] { rtc::set_datagram_filter({}); });
    ASSERT_TRUE(wait_for([&] { return both(rtc::PeerState::Connected); }, 10s));
    link.viewer->send_ctl(QJsonObject{{"t", "still"}});
    ASSERT_TRUE(wait_for([&] { return link.h.ctl.size() == 1; }, 10s));
    QElapsedTimer past_grace;
    past_grace.start();
    // A grace timer left running from the silence would fire within its 4000 ms; 4500 ms without
    // `closed` shows it was stopped.
    wait_for([&] { return past_grace.elapsed() > 4500; }, 6s);
    EXPECT_TRUE(link.v.closed.empty());
    EXPECT_TRUE(link.h.closed.empty());
}

// Every fifth datagram either side sends is lost, at random (the same sequence each run).
rtc::DatagramFilter lossy() {
    // The generator's state lives in the closure, hence `mutable`; each call of lossy() starts
    // again at seed 20.
    return [random = std::minstd_rand(20)](const char*, std::size_t) mutable {
        return random() % 5 == 0;
    };
}

// A link losing a fifth of its datagrams: an idle session is never taken for a silent one
// (nothing else would be sent to show it is alive), and a message of a few hundred packets
// still gets across, with a control message behind it.
TEST(Peer, IdleLossyLinkStaysConnectedAndCarriesData) {
    Link link(quick(), quick());
    link.connect();
    ASSERT_TRUE(wait_for([&] { return link.both_connected(); }));
    on_network_void([] { rtc::set_datagram_filter(lossy()); });
    bool silent = false;
    QElapsedTimer idle;
    idle.start();
    wait_for(
        [&] {
            // `silent` latches: one Disconnected seen during the wait is enough to fail, even if
            // the peer recovers. The 8 seconds are 8 times the silence limit of quick().
            for (rtc::Peer* p : {link.viewer.get(), link.host.get()})
                silent = silent || p->state() == rtc::PeerState::Disconnected;
            return idle.elapsed() > 8000;
        },
        10s);
    EXPECT_FALSE(silent) << "an idle link turned disconnected";

    const QByteArray data = pattern(300'000, 5);
    rtc::Peer* viewer = link.viewer.get();
    EXPECT_TRUE(on_network([&] { return viewer->send_file_raw(data); }));
    link.viewer->send_ctl(QJsonObject{{"t", "after"}});
    ASSERT_TRUE(wait_for([&] { return link.h.file_count() == 1 && link.h.ctl.size() == 1; }, 30s));
    std::lock_guard guard(link.h.lock);
    ASSERT_TRUE(std::holds_alternative<QByteArray>(link.h.files[0]));
    EXPECT_EQ(sha(std::get<QByteArray>(link.h.files[0])), sha(data));
    EXPECT_TRUE(link.v.closed.empty());
    EXPECT_TRUE(link.h.closed.empty());
}

QString unreachable(QString sdp) {
    // Every candidate on the discard port, where nothing answers.
    static const QRegularExpression port(QStringLiteral("(a=candidate:\\S+ 1 udp \\d+ \\S+) \\d+"));
    return sdp.replace(port, QStringLiteral("\\1 9"));
}

TEST(Peer, UnreachableCandidatesCloseWithNoRoute) {
    Link link;
    // Both descriptions are edited, since a side given one working candidate could reach the
    // other, which could then answer to the sender's address.
    link.connect(unreachable, unreachable);
    ASSERT_TRUE(wait_for([&] { return !link.v.closed.empty() && !link.h.closed.empty(); }, 60s));
    EXPECT_EQ(link.v.closed, std::vector<QString>{"no_route"});
    EXPECT_EQ(link.h.closed, std::vector<QString>{"no_route"});
    EXPECT_EQ(link.v.connected + link.h.connected, 0);
}

TEST(Peer, TamperedFingerprintFailsAndNoChannelOpens) {
    Link link;
    link.connect([](QString sdp) {
        // 22 is the length of the searched prefix, so `at` is the first hex digit. It turns to 0,
        // or to 1 if it was 0, so the value is always different and still valid hex.
        const qsizetype at = sdp.indexOf("a=fingerprint:sha-256 ") + 22;
        sdp[at] = sdp[at] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
        return sdp;
    });
    ASSERT_TRUE(wait_for([&] { return !link.v.closed.empty() && !link.h.closed.empty(); }, 30s));
    EXPECT_EQ(link.v.closed, std::vector<QString>{"no_route"});
    EXPECT_EQ(link.h.closed, std::vector<QString>{"no_route"});
    EXPECT_EQ(link.v.connected + link.h.connected, 0);
    EXPECT_TRUE(link.v.file_open.empty() && link.h.file_open.empty());
}

bool is_dtls(const char* data, std::size_t) {
    // The first byte tells the protocols on a shared port apart: 20 to 63 is DTLS, while STUN
    // starts with 0 to 3. Dropping only the former lets ICE find its route and then starves the
    // handshake.
    const auto first = static_cast<unsigned char>(data[0]);
    return first >= 20 && first <= 63;
}

TEST(Peer, BlackHoledDtlsTimesOutAtTheConnectTimer) {
    rtc::PeerOptions o = loopback();
    o.connect_timeout = 3000ms;
    Link link(o, o);
    on_network_void([] { rtc::set_datagram_filter(is_dtls); });
    QElapsedTimer clock;
    clock.start();
    link.connect();
    ASSERT_TRUE(wait_for([&] { return !link.v.closed.empty() && !link.h.closed.empty(); }, 30s));
    // The lower bound rules out an early end for some other reason; it leaves 100 ms of slack for
    // timer precision.
    EXPECT_GE(clock.elapsed(), 2900);
    EXPECT_EQ(link.v.closed, std::vector<QString>{"timeout"});
    EXPECT_EQ(link.h.closed, std::vector<QString>{"timeout"});
}

// The connect timeout stays at its default here, so this test takes about 25 seconds.
TEST(PeerSlow, BlackHoledDtlsTimesOutAfterTwentyFiveSeconds) {
    Link link;
    on_network_void([] { rtc::set_datagram_filter(is_dtls); });
    QElapsedTimer clock;
    clock.start();
    link.connect();
    ASSERT_TRUE(wait_for([&] { return !link.v.closed.empty(); }, 60s));
    EXPECT_GE(clock.elapsed(), 24'900);
    EXPECT_EQ(link.v.closed, std::vector<QString>{"timeout"});
}

TEST(Peer, OfferWithoutSdpFailsWithoutClosing) {
    Link link;
    // A bad offer is reported through `failed` and changes nothing else: the peer stays New and
    // can still be closed, with "closed" as the reason when none is given.
    link.host->accept_offer(QJsonObject{{"type", "offer"}});
    ASSERT_TRUE(wait_for([&] { return !link.h.failed.empty(); }));
    EXPECT_TRUE(link.h.closed.empty());
    EXPECT_EQ(link.host->state(), rtc::PeerState::New);
    link.host->close();
    ASSERT_TRUE(wait_for([&] { return !link.h.closed.empty(); }));
    EXPECT_EQ(link.h.closed, std::vector<QString>{"closed"});
}

TEST(Peer, WithoutFileChannelConnectsAndFileStaysUnready) {
    // The offerer's labels decide which channels exist, so the host has no file channel either;
    // `connected` needs only ctl and frame.
    rtc::PeerOptions o = loopback();
    o.labels = {QStringLiteral("ctl"), QStringLiteral("frame")};
    Link link(o, loopback());
    link.connect();
    ASSERT_TRUE(wait_for([&] { return link.both_connected(); }));
    EXPECT_FALSE(link.viewer->file_ready());
    EXPECT_FALSE(link.host->file_ready());
    EXPECT_TRUE(link.h.file_open.empty());
}

TEST(Peer, UnknownLabelIsIgnoredAndDoesNotCountTowardConnected) {
    rtc::PeerOptions o = loopback();
    // "frames" is not the expected "frame", so the needed pair never completes and the viewer runs
    // into the connect timer, shortened to 3 s here.
    o.labels = {QStringLiteral("ctl"), QStringLiteral("frames")};
    o.connect_timeout = 3000ms;
    rtc::PeerOptions host = loopback();
    host.connect_timeout = 3000ms;
    Link link(o, host);
    link.connect();
    ASSERT_TRUE(wait_for([&] { return !link.v.closed.empty() && !link.h.closed.empty(); }, 20s));
    EXPECT_EQ(link.v.connected + link.h.connected, 0);
    // The host's own timer started later: it may see the viewer's close first.
    EXPECT_EQ(link.v.closed, std::vector<QString>{"timeout"});
    EXPECT_EQ(link.h.closed.size(), 1u);
}

} // namespace
