// Chromium as the outside WebRTC peer: a local page runs RTCPeerConnection, signalling goes
// through a tiny HTTP endpoint of the test, and every message is echoed back and reported.
#include "app/aio.h"
#include "app/appenv.h"
#include "link/peer.h"
#include "support/loopback_peers.h"
#include "support/test_support.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using testing_support::wait_for;

// This exact path is checked and started, with no search of PATH. Where it doesn't exist, the test
// skips instead of failing.
constexpr char CHROMIUM[] = "/usr/bin/chromium";

// The initializer runs before main, so the environment is registered by the time gtest sets its
// environments up. gtest takes ownership of the object, so nothing here deletes it.
const auto* const no_stun = testing::AddGlobalTestEnvironment(new testing_support::NoStun);

// The browser's side of the signalling: what it posts and what it fetches.
class Endpoint {
public:
    // Port 0 lets the system pick a free port, which url() then reads back. The socket handlers
    // run from this thread's event loop, so the browser gets answers only while that loop turns,
    // and the members need no lock.
    Endpoint() {
        QFile page(QStringLiteral(VURN_CHROMIUM_PAGE));
        EXPECT_TRUE(page.open(QIODevice::ReadOnly));
        m_page = page.readAll();
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            // One newConnection can stand for several waiting sockets, so the loop takes them
            // until none is left.
            while (QTcpSocket* s = m_server.nextPendingConnection())
                serve(s);
        });
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
    }
    // The role is for the page's script alone: respond() looks at the path and ignores the query.
    QString url(const QString& role) const {
        return QStringLiteral("http://127.0.0.1:%1/?role=%2").arg(m_server.serverPort()).arg(role);
    }
    // There is one slot, not a queue: a second signal given before the browser fetches the first
    // replaces it.
    void give_signal(const QJsonObject& s) { m_to_browser = s; }
    void command(const QJsonObject& c) { m_commands.push_back(c); }

    std::optional<QJsonObject> from_browser;
    std::vector<QJsonObject> reports;

    // With an empty label the event is counted on whatever channel it happened. Each comparison
    // adds 0 or 1.
    int count(const QString& event, const QString& label = {}) const {
        int n = 0;
        for (const QJsonObject& r : reports)
            n += r["event"].toString() == event &&
                 (label.isEmpty() || r["label"].toString() == label);
        return n;
    }

private:
    QTcpServer m_server;
    QByteArray m_page;
    std::optional<QJsonObject> m_to_browser;
    std::deque<QJsonObject> m_commands;

    void serve(QTcpSocket* s) {
        // TCP may deliver a request in pieces, so they are gathered here across readyRead calls.
        // The handler holds the buffer, which goes away with the socket.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
            *buffer += s->readAll();
            // The blank line ends the headers. Until it has come, the handler returns and the next
            // readyRead tries again on the longer buffer.
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> head = buffer->left(end).split('\n');
            const QList<QByteArray> line = head.value(0).trimmed().split(' ');
            // A request without a Content-Length header, such as a plain GET, keeps 0 and is
            // complete at the blank line. The 15 below is the length of "content-length:".
            qsizetype length = 0;
            for (const QByteArray& h : head)
                if (h.toLower().startsWith("content-length:"))
                    length = h.mid(15).trimmed().toLongLong();
            // The 4 is the blank line's own "\r\n\r\n": with the headers ending at 100 and a body
            // of 20 bytes, the answer waits for 124 bytes.
            if (buffer->size() < end + 4 + length)
                return;
            const QByteArray body = buffer->mid(end + 4, length);
            respond(s, line.value(0), QUrl(QString::fromLatin1(line.value(1))).path(), body);
        });
    }

    void respond(QTcpSocket* s, const QByteArray& method, const QString& path,
                 const QByteArray& body) {
        // JSON null is the answer to a post and to a fetch that finds nothing waiting, so the page
        // can parse every reply from the signalling paths.
        QByteArray out = "null";
        QByteArray type = "application/json";
        int status = 200;
        // A request without a JSON object in its body, such as a GET, gives an empty object here
        // rather than an error.
        const QJsonObject posted = QJsonDocument::fromJson(body).object();
        if (path == QLatin1String("/")) {
            out = m_page;
            type = "text/html; charset=utf-8";
        } else if (path == QLatin1String("/signal") && method == "POST") {
            from_browser = posted;
        } else if (path == QLatin1String("/signal")) {
            // Handing the signal over empties the slot, so the page gets a description once and
            // null on later fetches.
            if (m_to_browser)
                out = QJsonDocument(*std::exchange(m_to_browser, std::nullopt)).toJson();
        } else if (path == QLatin1String("/report")) {
            reports.push_back(posted);
        } else if (path == QLatin1String("/command")) {
            // Each fetch takes one command, the oldest, so commands queued together reach the page
            // in the order the test gave them.
            if (!m_commands.empty()) {
                out = QJsonDocument(m_commands.front()).toJson();
                m_commands.pop_front();
            }
        } else {
            status = 404;
            out.clear();
        }
        s->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: " + type +
                 "\r\nContent-Length: " + QByteArray::number(out.size()) +
                 "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + out);
        // The socket closes only after the pending bytes are written; its disconnected signal then
        // deletes it.
        s->disconnectFromHost();
    }
};

class Browser {
public:
    Browser(const QString& url, bool mdns) {
        // The fresh profile keeps runs apart from each other and from a user's own browser.
        // Loopback has to be allowed explicitly because the peer under test offers only 127.0.0.1.
        QStringList args{QStringLiteral("--headless"),
                         QStringLiteral("--user-data-dir=") + m_profile.path(),
                         QStringLiteral("--no-first-run"),
                         QStringLiteral("--no-default-browser-check"),
                         QStringLiteral("--disable-background-networking"),
                         QStringLiteral("--disable-component-update"),
                         QStringLiteral("--disable-sync"),
                         QStringLiteral("--disable-default-apps"),
                         QStringLiteral("--disable-extensions"),
                         QStringLiteral("--disable-domain-reliability"),
                         QStringLiteral("--disable-client-side-phishing-detection"),
                         QStringLiteral("--disable-breakpad"),
                         QStringLiteral("--disable-gpu"),
                         QStringLiteral("--password-store=basic"),
                         QStringLiteral("--allow-loopback-in-peer-connection")};
        // Chromium refuses to start as root while its sandbox is on.
        if (::geteuid() == 0)
            args << QStringLiteral("--no-sandbox");
        // By default Chromium hides its host addresses behind random .local names. Switching that
        // off gives plain addresses in its candidates; the mdns cases leave it on, so our side has
        // to cope with the names.
        if (!mdns)
            args << QStringLiteral("--disable-features=WebRtcHideLocalIpsWithMdns");
        args << url;
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.start(QString::fromLatin1(CHROMIUM), args);
        EXPECT_TRUE(m_process.waitForStarted());
    }
    ~Browser() {
        // The browser is asked to quit and gets ten seconds before it is killed. It must be gone
        // before the profile is made writable and removed, or it could still be writing there.
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
        // The profile holds read-only files that would stop its removal.
        QProcess::execute(QStringLiteral("chmod"),
                          {QStringLiteral("-R"), QStringLiteral("u+w"), m_profile.path()});
    }

private:
    // Members are destroyed in reverse order, so the directory, declared first, is removed after
    // the process object is gone.
    QTemporaryDir m_profile;
    QProcess m_process;
};

QString hex_sha(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// Without the i / 4099 term the bytes would repeat every 256. With seed 7, positions 0 and 256
// both hold 7 but 4352 holds 8, so a lost or swapped block changes the hash.
QByteArray pattern(qsizetype size, int seed) {
    QByteArray out(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((i * 131 + seed + i / 4099) & 0xff);
    return out;
}

// we_offer decides which side makes the offer, we_close which side ends the session, and mdns
// whether the browser hides its addresses.
struct Case {
    const char* name;
    bool we_offer;
    bool we_close;
    bool mdns;
};

class Chromium : public testing::TestWithParam<Case> {};

TEST_P(Chromium, ChannelsOpenMessagesFlowBothWaysAndCloseReachesTheOtherSide) {
    if (!QFile::exists(QString::fromLatin1(CHROMIUM)))
        GTEST_SKIP() << "no " << CHROMIUM;
    const Case c = GetParam();
    Endpoint endpoint;
    rtc::PeerOptions options;
    options.local_addresses = {QStringLiteral("127.0.0.1")};
    auto peer = std::make_unique<rtc::Peer>(QJsonArray{}, options);
    std::optional<QJsonObject> description;
    std::vector<QJsonObject> ctl;
    std::vector<QByteArray> frames;
    std::vector<QString> closed, failed;
    // The file handler is a plain callback that may run off the test's thread, so the files have a
    // lock. The other results arrive through signals.
    std::mutex files_lock;
    std::vector<rtc::FileMessage> files;
    bool connected = false, file_open = false;
    // With the peer as context object, Qt runs these handlers on the thread the peer lives in, so
    // what they write is read below without a lock.
    QObject::connect(peer.get(), &rtc::Peer::local_description, peer.get(),
                     [&](const QJsonObject& d) { description = d; });
    QObject::connect(peer.get(), &rtc::Peer::ctl_message, peer.get(),
                     [&](const QJsonObject& m) { ctl.push_back(m); });
    QObject::connect(peer.get(), &rtc::Peer::frame_packet, peer.get(),
                     [&](const QByteArray& d) { frames.push_back(d); });
    QObject::connect(peer.get(), &rtc::Peer::closed, peer.get(),
                     [&](const QString& r) { closed.push_back(r); });
    QObject::connect(peer.get(), &rtc::Peer::failed, peer.get(),
                     [&](const QString& e) { failed.push_back(e); });
    QObject::connect(peer.get(), &rtc::Peer::connected, peer.get(), [&] { connected = true; });
    QObject::connect(peer.get(), &rtc::Peer::file_open, peer.get(),
                     [&](bool open) { file_open = open; });
    peer->set_file_handler([&](const rtc::FileMessage& m) {
        std::lock_guard guard(files_lock);
        files.push_back(m);
    });

    // The page takes the opposite role to ours. The endpoint already listens, and since the
    // browser is declared after it, the browser is shut down first.
    Browser browser(endpoint.url(c.we_offer ? QStringLiteral("answer") : QStringLiteral("offer")),
                    c.mdns);
    if (c.we_offer) {
        peer->create_offer();
        ASSERT_TRUE(wait_for([&] { return description.has_value(); }));
        // The browser may still be starting: the slot keeps the offer until the page asks for it.
        // The longer wait that follows covers that start.
        endpoint.give_signal(*description);
        ASSERT_TRUE(wait_for([&] { return endpoint.from_browser.has_value(); }, 60s));
        peer->accept_answer(*endpoint.from_browser);
    } else {
        // The order is reversed here: our description is an answer, so it can come only after the
        // browser's offer has been accepted.
        ASSERT_TRUE(wait_for([&] { return endpoint.from_browser.has_value(); }, 60s));
        peer->accept_offer(*endpoint.from_browser);
        ASSERT_TRUE(wait_for([&] { return description.has_value(); }));
        endpoint.give_signal(*description);
    }
    // Everything below sends on these channels, so the test stops here if they don't open, and
    // names the first failure the peer reported.
    ASSERT_TRUE(wait_for([&] { return connected && file_open; }, 60s))
        << "failed: " << (failed.empty() ? "" : failed[0].toStdString());
    // The browser's view comes through its own HTTP reports and can lag behind ours, hence a
    // second wait. On failure all its reports are printed.
    EXPECT_TRUE(wait_for([&] {
        return endpoint.count("open", "ctl") && endpoint.count("open", "frame") &&
               endpoint.count("open", "file");
    })) << QJsonDocument(QJsonArray::fromVariantList([&] {
               QVariantList l;
               for (const auto& r : endpoint.reports)
                   l << r.toVariantMap();
               return l;
           }()))
               .toJson()
               .toStdString();

    // Up to the 262144 bytes the browser accepts, each way, checked by hash on both sides.
    const qsizetype sizes[] = {1, 1173, 65537, 262144};
    std::vector<QByteArray> sent_frames;
    std::vector<QJsonObject> sent_ctl;
    for (qsizetype size : sizes) {
        sent_frames.push_back(pattern(size, int(size)));
        EXPECT_TRUE(peer->send_frame(sent_frames.back()));
        // The JSON around the text takes 16 bytes in compact form, so 262128 letters make a
        // message of exactly 262144. For size 1 the count is held at 0, which leaves a message of
        // 16 bytes.
        sent_ctl.push_back(
            QJsonObject{{"t", "x"}, {"p", QString(std::max<qsizetype>(size - 16, 0), 'q')}});
        peer->send_ctl(sent_ctl.back());
    }
    const QByteArray file_bytes = pattern(262144, 7);
    const QString file_text = QString(100000, QLatin1Char('z'));
    rtc::Peer* raw = peer.get();
    // The raw sends run through aio::call, and result() blocks until they are done, so the
    // captured references stay valid. The bytes go first, and the text only if they were accepted.
    EXPECT_TRUE(aio::call([&] {
                    return raw->send_file_raw(file_bytes) && raw->send_file_raw(file_text);
                }).result());
    ASSERT_TRUE(wait_for(
        [&] {
            std::lock_guard guard(files_lock);
            return frames.size() == sent_frames.size() && ctl.size() == sent_ctl.size() &&
                   files.size() == 2;
        },
        60s));
    // Echoes are matched by position, so a changed order fails as well. Comparing hashes keeps the
    // message of a failed frame short.
    for (size_t i = 0; i < sent_frames.size(); ++i) {
        EXPECT_EQ(hex_sha(frames[i]), hex_sha(sent_frames[i])) << "frame " << i;
        EXPECT_EQ(ctl[i], sent_ctl[i]) << "ctl " << i;
    }
    {
        std::lock_guard guard(files_lock);
        // The variant tells binary from text, so this also checks that the kind of message
        // survived the echo. It is asserted first because std::get throws on the wrong kind.
        ASSERT_TRUE(std::holds_alternative<QByteArray>(files[0]));
        EXPECT_EQ(hex_sha(std::get<QByteArray>(files[0])), hex_sha(file_bytes));
        ASSERT_TRUE(std::holds_alternative<QString>(files[1]));
        EXPECT_EQ(std::get<QString>(files[1]), file_text);
    }
    // A matching echo shows only that the round trip restored the bytes; the hashes the page
    // reported show what arrived there. A set is enough, as the order was checked above.
    std::set<QString> browser_hashes;
    for (const QJsonObject& r : endpoint.reports)
        if (r["event"] == QLatin1String("message"))
            browser_hashes.insert(r["hash"].toString());
    for (const QByteArray& f : sent_frames)
        EXPECT_TRUE(browser_hashes.count(hex_sha(f))) << "the browser saw a different frame";

    // Text on "frame" is a control message, binary on "ctl" a tile packet.
    endpoint.command({{"op", "send_text"}, {"label", "frame"}, {"text", "{\"t\":\"via-frame\"}"}});
    endpoint.command({{"op", "send_binary"}, {"label", "ctl"}, {"text", "tile"}});
    // Four of each were echoed before, so both counts must reach five: the text sent on "frame"
    // adds to ctl, the binary sent on "ctl" adds to frames.
    ASSERT_TRUE(wait_for([&] {
        return ctl.size() == sent_ctl.size() + 1 && frames.size() == sent_frames.size() + 1;
    }));
    EXPECT_EQ(ctl.back()["t"].toString(), QStringLiteral("via-frame"));
    EXPECT_EQ(frames.back(), QByteArray("tile"));

    if (c.we_close) {
        peer->close(QStringLiteral("user"));
        // Both ends have to notice: our own closed signal, and the browser's report that its "ctl"
        // channel closed.
        ASSERT_TRUE(
            wait_for([&] { return !closed.empty() && endpoint.count("close", "ctl") == 1; }, 30s));
        // Comparing the whole list also catches a second closed signal, not just a wrong reason.
        EXPECT_EQ(closed, std::vector<QString>{"user"});
    } else {
        // Closing this one channel in the browser is enough to end the session on our side, with a
        // reason different from that of our own close.
        endpoint.command({{"op", "close_channel"}, {"label", "ctl"}});
        ASSERT_TRUE(wait_for([&] { return !closed.empty(); }, 30s));
        EXPECT_EQ(closed, std::vector<QString>{"closed"});
    }
    // An ordinary close, from either side, must not be reported as a failure too.
    EXPECT_TRUE(failed.empty());
}

// The first four cases pair each offering side with each closing side on plain addresses. The last
// two repeat the first and the fourth with hidden ones.
INSTANTIATE_TEST_SUITE_P(Cases, Chromium,
                         testing::Values(Case{"we_offer_we_close", true, true, false},
                                         Case{"we_offer_browser_closes", true, false, false},
                                         Case{"browser_offers_we_close", false, true, false},
                                         Case{"browser_offers_browser_closes", false, false, false},
                                         Case{"we_offer_with_mdns_candidates", true, true, true},
                                         Case{"browser_offers_with_mdns_candidates", false, false,
                                              true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
