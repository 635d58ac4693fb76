// ICE, DTLS and SCTP with data channels, two stacks on the network thread over 127.0.0.1.
#include "app/aio.h"
#include "link/stack/datachannel.h"
#include "link/stack/dtls.h"
#include "link/stack/ice.h"
#include "link/stack/pass_end.h"
#include "link/stack/sctp.h"
#include "link/testing.h"
#include "support/test_support.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QNetworkDatagram>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtEndian>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace {

using testing_support::wait_for;

// Runs `fn` on the network thread and blocks until it is done, so lambdas may capture the test's
// locals by reference and their results can be read right after. Never wait for network progress
// inside `fn`: it occupies the thread that would make the progress.
template <class F> void on_network(F fn) {
    aio::call([fn = std::move(fn)]() mutable { fn(); }).waitForFinished();
}

// One side of the stack: ICE, DTLS, SCTP and channels, all touched only on the network thread.
struct Side {
    // Each layer is built on a reference to the one before it, so they are created in this order
    // and taken down in reverse.
    std::unique_ptr<rtc::IceTransport> ice;
    std::shared_ptr<rtc::Certificate> cert;
    std::unique_ptr<rtc::DtlsTransport> dtls;
    std::unique_ptr<rtc::SctpTransport> sctp;
    std::unique_ptr<rtc::DataChannels> channels;
    // Written by callbacks on the network thread and polled by the test's thread, hence atomic.
    std::atomic<bool> gathered{false}, ice_connected{false}, ice_failed{false};
    std::atomic<bool> dtls_up{false}, dtls_failed{false}, sctp_up{false};
    std::atomic<int> announced{0};
    std::atomic<std::int64_t> largest_in{0}; // longest datagram that reached this side

    // Has to run on the network thread. The callbacks capture `this`, so a Side stays where it was
    // built; Pair holds it through a pointer.
    explicit Side(bool controlling) {
        rtc::IceConfig config;
        // Loopback alone, so the outcome does not depend on the machine's interfaces.
        config.local_addresses = {QStringLiteral("127.0.0.1")};
        config.controlling = controlling;
        ice = std::make_unique<rtc::IceTransport>(config);
        cert = rtc::Certificate::generate();
        ice->on_state = [this](rtc::IceTransport::State s) {
            if (s == rtc::IceTransport::State::Connected) {
                ice_connected = true;
                // Null until secure() has run, and it stays null in the tests of ICE alone.
                if (dtls)
                    dtls->start();
            }
            if (s == rtc::IceTransport::State::Failed)
                ice_failed = true;
        };
        ice->on_datagram = [this](const char* data, std::size_t size) {
            // Counted before the DTLS check, so connectivity checks and early datagrams are
            // measured too. Load and store are separate steps, which is enough with the network
            // thread as the one writer.
            largest_in = std::max<std::int64_t>(largest_in, std::int64_t(size));
            if (dtls)
                dtls->incoming(data, size);
        };
        // Last, so that the callbacks are in place before ICE can report anything.
        ice->gather([this] { gathered = true; });
    }

    // Adds DTLS and, if asked, SCTP and channels. The tests call it on both sides with opposite
    // `client` values and before connect_ice(), so the Connected callback is what starts the
    // handshake.
    void secure(bool client, const QString& remote_fingerprint, bool with_sctp) {
        dtls = std::make_unique<rtc::DtlsTransport>(*ice, cert, client, remote_fingerprint);
        dtls->on_connected = [this] {
            dtls_up = true;
            // SCTP runs inside DTLS, so it can start only when the handshake is done. Null in the
            // DTLS-only tests.
            if (sctp)
                sctp->start();
        };
        dtls->on_failed = [this](const QString&) { dtls_failed = true; };
        if (!with_sctp)
            return;
        sctp = std::make_unique<rtc::SctpTransport>(*dtls, 5000, 5000, 8'100'000);
        channels = std::make_unique<rtc::DataChannels>(*sctp, 0);
        // The channels get the same role as DTLS, because in DCEP the stream ids an end may choose
        // depend on it.
        channels->start(client);
        // Wraps the handler that is already there instead of replacing it. This has to come after
        // the channels are set up: `inner` is copied before the assignment takes place, and
        // without calling it the handler installed before would never learn of the connection.
        sctp->on_connected = [this, inner = sctp->on_connected] {
            sctp_up = true;
            inner();
        };
        channels->on_announced = [this](rtc::DataChannel*) { announced++; };
        dtls->on_data = [this](const char* data, std::size_t size) { sctp->incoming(data, size); };
        // If ICE was up already, its Connected callback ran while `dtls` was still null and will
        // not start it.
        if (ice_connected)
            dtls->start();
    }

    // Takes the layers down from the top, since each refers to the one below, and in a single
    // network task, so no datagram is handled halfway. The flags outlive this, so late callbacks
    // still have something to write to.
    ~Side() {
        on_network([this] {
            channels.reset();
            sctp.reset();
            dtls.reset();
            ice.reset();
        });
    }
};

// Two sides in one process: `a` is controlling and nominates, `b` is controlled.
struct Pair {
    std::unique_ptr<Side> a, b;

    Pair() {
        on_network([this] {
            a = std::make_unique<Side>(true);
            b = std::make_unique<Side>(false);
        });
        // Waits on the test's thread, as the network thread has to be free to gather. After this
        // the candidate lists can be exchanged.
        EXPECT_TRUE(wait_for([this] { return a->gathered && b->gathered; }));
    }

    // Stands in for signalling: each side gets the other's credentials and candidates. Both calls
    // are in one task, so both sides know each other before the network thread turns to incoming
    // datagrams.
    void connect_ice() {
        on_network([this] {
            a->ice->set_remote(b->ice->local_ufrag(), b->ice->local_pwd(),
                               b->ice->local_candidates());
            b->ice->set_remote(a->ice->local_ufrag(), a->ice->local_pwd(),
                               a->ice->local_candidates());
        });
    }
};

TEST(Ice, TwoAgentsConnectOverLoopbackWithHostCandidatesOnly) {
    Pair p;
    QList<rtc::sdp::Candidate> candidates;
    QString ufrag;
    // The transport may be touched on the network thread alone, so the values are copied out and
    // checked here.
    on_network([&] {
        candidates = p.a->ice->local_candidates();
        ufrag = p.a->ice->local_ufrag();
    });
    ASSERT_FALSE(candidates.isEmpty());
    for (const auto& c : candidates) {
        EXPECT_EQ(c.address, QStringLiteral("127.0.0.1"));
        EXPECT_EQ(c.type, QStringLiteral("host"));
    }
    // Four characters is the shortest ufrag the description parser accepts.
    EXPECT_GE(ufrag.size(), 4);
    p.connect_ice();
    EXPECT_TRUE(wait_for([&] { return p.a->ice_connected && p.b->ice_connected; }));
}

TEST(Ice, UnreachableCandidatesFail) {
    Pair p;
    // `b` is never told about `a`, so it sends no checks of its own. Otherwise `a` could learn a
    // working address from them and connect after all.
    on_network([&] {
        auto dead = p.b->ice->local_candidates();
        for (auto& c : dead)
            c.port = 9; // discard port: nothing answers there
        p.a->ice->set_remote(p.b->ice->local_ufrag(), p.b->ice->local_pwd(), dead);
    });
    // Generous, because failure is declared only after the checks and their retransmissions have
    // run out.
    EXPECT_TRUE(wait_for([&] { return p.a->ice_failed.load(); }, std::chrono::seconds(40)));
    EXPECT_FALSE(p.a->ice_connected);
}

// The controlled side learns the other's description first; its checks pass at once (the
// controlling side answers checks before it knows who asks), and then it can only wait for the
// controlling side's nomination. Through a lossy path that nomination may come many seconds
// later. It is waited for while the other side's checks could still bring it, and a nomination
// that never comes still ends in failure, before a dial's 25 s deadline.
struct NominationCase {
    const char* name;
    int delay_ms; // until the controlling side has the description; < 0: never
};

class LateNomination : public testing::TestWithParam<NominationCase> {};

// Gives `b` the description first and then either brings `a` in late or never does.
TEST_P(LateNomination, IsWaitedForWhileItCanStillCome) {
    const NominationCase& c = GetParam();
    Pair p;
    on_network([&] {
        p.b->ice->set_remote(p.a->ice->local_ufrag(), p.a->ice->local_pwd(),
                             p.a->ice->local_candidates());
    });
    if (c.delay_ms < 0) {
        // The limit is the dial's deadline: failing later than that would be no use to the caller.
        EXPECT_TRUE(wait_for([&] { return p.b->ice_failed.load(); }, std::chrono::seconds(25)));
        EXPECT_FALSE(p.b->ice_connected);
        return;
    }
    // The condition is never true, so this is a plain pause for the whole delay, and the result is
    // ignored on purpose.
    wait_for([] { return false; }, std::chrono::milliseconds(c.delay_ms));
    EXPECT_FALSE(p.b->ice_failed) << "gave up while the nomination could still come";
    on_network([&] {
        p.a->ice->set_remote(p.b->ice->local_ufrag(), p.b->ice->local_pwd(),
                             p.b->ice->local_candidates());
    });
    // The late description is enough: `b` is still trying, so no restart is needed on either side.
    EXPECT_TRUE(wait_for([&] { return p.a->ice_connected && p.b->ice_connected; }));
    EXPECT_FALSE(p.a->ice_failed || p.b->ice_failed);
}

// Eight seconds lies well inside the 25 s deadline, and the negative delay takes the branch that
// expects failure.
INSTANTIATE_TEST_SUITE_P(Cases, LateNomination,
                         testing::Values(NominationCase{"after_8_s", 8000},
                                         NominationCase{"never", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ice, UnresolvableNamesAreDroppedAndPeerReflexiveChecksStillConnect) {
    Pair p;
    on_network([&] {
        // Like a browser's mDNS names that cannot be resolved here.
        auto hidden = p.b->ice->local_candidates();
        for (auto& c : hidden)
            c.address = QStringLiteral("0b7e0f1a-55a8-4a43-9bd6-e2d1f0c58a2e.invalid.local");
        p.a->ice->set_remote(p.b->ice->local_ufrag(), p.b->ice->local_pwd(), hidden);
        // `b` has real addresses for `a`, so its checks arrive there, and `a` takes the source of
        // such a check as a new peer-reflexive candidate. That is the one way `a` can find `b`
        // here.
        p.b->ice->set_remote(p.a->ice->local_ufrag(), p.a->ice->local_pwd(),
                             p.a->ice->local_candidates());
    });
    EXPECT_TRUE(wait_for([&] { return p.a->ice_connected && p.b->ice_connected; }));
    EXPECT_FALSE(p.a->ice_failed || p.b->ice_failed);
}

// Two STUN servers that never answer: the first is asked, then the second, and gathering
// still ends with the host candidates.
TEST(Ice, SilentStunServersAreTriedInTurnAndGatheringStillEnds) {
    // Port 0 lets the system pick free ports, which go into the URLs below. Both sockets belong to
    // the test's thread, so their slots run while wait_for() keeps that thread's events going.
    QUdpSocket first, second;
    ASSERT_TRUE(first.bind(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(second.bind(QHostAddress::LocalHost, 0));
    QElapsedTimer clock;
    clock.start();
    // -1 means not asked yet. Plain integers are enough, as the slots and the checks run on the
    // same thread.
    qint64 first_at = -1, second_at = -1;
    // A STUN header is 20 bytes and a binding request has type 0x0001. The loop reads all that is
    // pending, because readyRead is not signalled again for datagrams left unread.
    auto binding_request = [](QUdpSocket& s) {
        bool seen = false;
        while (s.hasPendingDatagrams()) {
            const QByteArray d = s.receiveDatagram().data();
            seen = seen || (d.size() >= 20 && d[0] == 0x00 && d[1] == 0x01);
        }
        return seen;
    };
    QObject::connect(&first, &QUdpSocket::readyRead, &first, [&] {
        // Keeps the time of the first request; retransmissions do not move it.
        if (binding_request(first) && first_at < 0)
            first_at = clock.elapsed();
    });
    QObject::connect(&second, &QUdpSocket::readyRead, &second, [&] {
        if (binding_request(second) && second_at < 0)
            second_at = clock.elapsed();
    });
    std::unique_ptr<rtc::IceTransport> ice;
    std::atomic<bool> gathered{false};
    QList<rtc::sdp::Candidate> candidates;
    on_network([&] {
        rtc::IceConfig config;
        config.local_addresses = {QStringLiteral("127.0.0.1")};
        config.stun_urls = {QStringLiteral("stun:127.0.0.1:%1").arg(first.localPort()),
                            QStringLiteral("stun:127.0.0.1:%1").arg(second.localPort())};
        ice = std::make_unique<rtc::IceTransport>(config);
        // The list is filled before the flag is set, so once the test sees the flag the list is
        // complete and no longer written.
        ice->gather([&] {
            candidates = ice->local_candidates();
            gathered = true;
        });
    });
    // Long enough for both servers to use up their retries one after the other.
    ASSERT_TRUE(wait_for([&] { return gathered.load(); }, std::chrono::seconds(60)));
    EXPECT_GE(first_at, 0) << "the first server was never asked";
    EXPECT_GE(second_at, first_at) << "the second server was not asked after the first";
    ASSERT_FALSE(candidates.isEmpty());
    for (const auto& c : candidates)
        EXPECT_EQ(c.type, QStringLiteral("host"));
    // The transport has to be destroyed on the network thread, not by the pointer's destructor at
    // the end of the test.
    on_network([&] { ice.reset(); });
}

// coturn on 127.0.0.1 in its shared-secret mode, TCP and UDP on one port; ended with the object.
class LoopbackRelay {
public:
    // Used twice: written into the server's configuration and used as the key for the credentials
    // in server(). The two have to agree or the relay refuses them.
    static constexpr const char* SECRET = "loopback-relay-secret-0123";

    // Any step that fails leaves `m_up` false, and the test that needs the relay then skips
    // itself.
    LoopbackRelay() {
        const QString turnserver = QStandardPaths::findExecutable(QStringLiteral("turnserver"));
        if (turnserver.isEmpty() || !m_dir.isValid())
            return;
        QTcpServer probe; // a port nothing listens on now
        probe.listen(QHostAddress::LocalHost, 0);
        // Read before closing, since a closed server reports port 0.
        m_port = probe.serverPort();
        probe.close();
        QFile conf(m_dir.filePath(QStringLiteral("turnserver.conf")));
        if (!conf.open(QIODevice::WriteOnly))
            return;
        // The port goes in first and takes %1. The four texts then go in together, so a percent
        // sign in a path is not taken for a place. All files lie in the temporary directory and
        // vanish with it.
        conf.write(QStringLiteral("listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=%1\n"
                                  "use-auth-secret\nstatic-auth-secret=%2\nrealm=vurn.test\n"
                                  "no-tls\nno-dtls\nno-cli\nallow-loopback-peers\nno-stdout-log\n"
                                  "log-file=%3\npidfile=%4\nuserdb=%5\n")
                       .arg(m_port)
                       .arg(QLatin1String(SECRET), m_dir.filePath(QStringLiteral("turn.log")),
                            m_dir.filePath(QStringLiteral("turn.pid")),
                            m_dir.filePath(QStringLiteral("turn.db")))
                       .toUtf8());
        // Flushes the file before the server reads it.
        conf.close();
        m_process.start(turnserver, {QStringLiteral("-c"), conf.fileName()});
        // A started process need not be listening yet, so readiness is shown by a TCP connection
        // that succeeds. If the start itself failed, the second wait is not entered.
        m_up = m_process.waitForStarted(5000) &&
               wait_for(
                   [&] {
                       QTcpSocket s;
                       s.connectToHost(QHostAddress::LocalHost, m_port);
                       return s.waitForConnected(100);
                   },
                   std::chrono::seconds(10));
    }
    // Asks first and kills after three seconds. The last wait collects the process, so it is gone
    // before its directory is removed.
    ~LoopbackRelay() {
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(3000);
    }
    bool up() const { return m_up; }

    // The relay as the service would hand it out: a credential valid for ten minutes.
    rtc::RelayServer server(rtc::RelayServer::Transport transport) const {
        rtc::RelayServer r;
        r.host = QStringLiteral("127.0.0.1");
        r.port = m_port;
        r.transport = transport;
        // The name starts with the time at which the credential expires: created at second 1000 it
        // would be "1600:7".
        r.username = QStringLiteral("%1:7").arg(QDateTime::currentSecsSinceEpoch() + 600);
        // Base64 of the HMAC-SHA1 of the user name under the shared secret. The relay computes the
        // same from the name it is sent, so it needs no stored users.
        r.credential = QString::fromLatin1(
            QMessageAuthenticationCode::hash(r.username.toUtf8(), SECRET, QCryptographicHash::Sha1)
                .toBase64());
        return r;
    }

private:
    // Declared before the process, so it is destroyed after it and the files outlive their user.
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
    bool m_up = false;
};

// A relay that never answers does not hold gathering until libnice gives it up (its third try
// goes out after about 1.5 s): once another relay gave a relayed candidate, the rest get a short
// grace and the candidates go out.
TEST(Ice, ARelayThatNeverAnswersDoesNotHoldGatheringOnceAnotherAnswered) {
    LoopbackRelay relay;
    // Skips instead of failing, since the relay is an outside program that may not be there.
    if (!relay.up())
        GTEST_SKIP() << "coturn (turnserver) is not installed or did not start";
    QUdpSocket silent;
    ASSERT_TRUE(silent.bind(QHostAddress::LocalHost, 0));
    std::atomic<int> allocations{0};
    QObject::connect(&silent, &QUdpSocket::readyRead, &silent, [&] {
        while (silent.hasPendingDatagrams()) {
            const QByteArray d = silent.receiveDatagram().data();
            // Type 0x0003 is a TURN allocate request. Counting these shows how many tries the
            // silent relay was sent.
            if (d.size() >= 20 && d[0] == 0x00 && d[1] == 0x03)
                allocations++;
        }
    });
    std::unique_ptr<rtc::IceTransport> ice;
    std::atomic<bool> gathered{false};
    // Copied inside the gather callback, so tries that arrive after gathering ended do not count.
    int asked_when_gathered = -1;
    QList<rtc::sdp::Candidate> candidates;
    on_network([&] {
        rtc::IceConfig config;
        config.local_addresses = {QStringLiteral("127.0.0.1")};
        rtc::RelayServer quiet = relay.server(rtc::RelayServer::Transport::Udp);
        // Same host and a valid credential, but the port of the socket that never answers.
        quiet.port = silent.localPort();
        // The silent relay stands first, so the answering one must not be made to wait behind it.
        config.relays = {quiet, relay.server(rtc::RelayServer::Transport::Tcp)};
        ice = std::make_unique<rtc::IceTransport>(config);
        ice->gather([&] {
            candidates = ice->local_candidates();
            asked_when_gathered = allocations.load();
            gathered = true;
        });
    });
    ASSERT_TRUE(wait_for([&] { return gathered.load(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(std::any_of(candidates.begin(), candidates.end(), [](const auto& c) {
        return c.type == QStringLiteral("relay");
    })) << "the answering relay's candidate is in";
    // Together with the next check this leaves one or two tries. None would mean the relay was
    // never used, and a third goes out about when libnice is close to giving up.
    EXPECT_GE(asked_when_gathered, 1) << "the silent relay was asked";
    EXPECT_LT(asked_when_gathered, 3) << "gathering waited until libnice gave the silent relay up";
    on_network([&] { ice.reset(); });
}

// A STUN server on 127.0.0.1 (RFC 5389), or a silent one. It maps the sender's address with
// the port moved by MAPPED_SHIFT, as a NAT would: XOR-MAPPED-ADDRESS and FINGERPRINT for a
// request with the magic cookie, MAPPED-ADDRESS for a classic one without (section 12.2; libnice
// asks that way).
class StunResponder {
public:
    // Public because the test adds it to the host port to get the expected mapped port.
    static constexpr int MAPPED_SHIFT = 1000;

    // The slot captures `this`, so a responder must not move; the test keeps each behind a
    // pointer.
    explicit StunResponder(bool answers) : m_answers(answers) {
        EXPECT_TRUE(m_socket.bind(QHostAddress::LocalHost, 0));
        QObject::connect(&m_socket, &QUdpSocket::readyRead, &m_socket, [this] { serve(); });
    }
    QString url() const { return QStringLiteral("stun:127.0.0.1:%1").arg(m_socket.localPort()); }
    // Counted and read on the test's thread, so it needs no lock.
    int requests() const { return m_requests; }

private:
    static constexpr quint32 COOKIE = 0x2112A442;
    QUdpSocket m_socket;
    bool m_answers;
    int m_requests = 0;

    // The common CRC-32, bit by bit from the low end, starting from all ones and inverted at the
    // end. `0U - (crc & 1U)` is a mask of all ones when the low bit is set and zero otherwise, so
    // the polynomial is applied without a branch.
    static quint32 crc32(const QByteArray& data) {
        quint32 crc = 0xffffffffU;
        for (const char byte : data) {
            // The cast keeps bytes from 0x80 up from being sign-extended over the upper bits.
            crc ^= static_cast<unsigned char>(byte);
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1U)));
        }
        return ~crc;
    }
    // Big-endian, as STUN is on the wire. The casts keep the low 16 bits and drop the rest.
    static void put16(QByteArray& out, quint32 v) { out.append(char(v >> 8)).append(char(v)); }
    static void put32(QByteArray& out, quint32 v) {
        put16(out, v >> 16);
        put16(out, v & 0xffff);
    }

    void serve() {
        while (m_socket.hasPendingDatagrams()) {
            const QNetworkDatagram in = m_socket.receiveDatagram();
            const QByteArray d = in.data();
            // The size test comes first, because the code below reads up to byte 20 without
            // checking again.
            if (d.size() < 20 || d[0] != 0x00 || d[1] != 0x01)
                continue; // not a binding request
            // Counted before the silent case leaves, so a test can see that a server was asked
            // although it never replied.
            m_requests++;
            if (!m_answers)
                continue;
            // Bytes 4 to 7 hold the cookie in a newer request; in a classic one they are part of a
            // longer transaction id.
            const bool modern = qFromBigEndian<quint32>(d.constData() + 4) == COOKIE;
            const quint32 port = quint32(in.senderPort() + MAPPED_SHIFT);
            const quint32 ip = in.senderAddress().toIPv4Address();
            QByteArray out;
            put16(out, 0x0101); // binding success
            // The length leaves out the 20-byte header: 12 for the address attribute (4 of header,
            // 8 of value) and 8 for the fingerprint. The fingerprint is counted already here
            // because its checksum covers this field.
            put16(out, modern ? 12 + 8 : 12);
            // Copied back unchanged in both forms, since the client matches the reply to its
            // request by these bytes.
            out.append(d.mid(4, 16)); // cookie (or its place) and transaction id
            put16(out, modern ? 0x0020 : 0x0001);
            put16(out, 8);
            put16(out, 0x0001); // IPv4
            // The newer form hides the port with the upper half of the cookie: port 5000 is
            // 0x1388, and with 0x2112 it becomes 0x329A.
            put16(out, modern ? port ^ (COOKIE >> 16) : port);
            put32(out, modern ? ip ^ COOKIE : ip);
            if (modern) {
                // Computed over all that was written so far, so this attribute has to be the last
                // one.
                const quint32 fingerprint = crc32(out) ^ 0x5354554e;
                put16(out, 0x8028);
                put16(out, 4);
                put32(out, fingerprint);
            }
            m_socket.writeDatagram(out, in.senderAddress(), quint16(in.senderPort()));
        }
    }
};

struct StunCase {
    const char* name;
    std::vector<bool> answering; // the servers in order
    // One entry for each entry of `answering`: whether that server should have received any
    // request.
    std::vector<bool> asked;
};

class Stun : public testing::TestWithParam<StunCase> {};

// Gathering goes through the servers until one gives a server-reflexive candidate; that
// candidate carries the mapped address and its base, and the agents still connect with it
// among their candidates.
TEST_P(Stun, TheFirstAnsweringServerGivesTheServerReflexiveCandidate) {
    const StunCase c = GetParam();
    std::vector<std::unique_ptr<StunResponder>> servers;
    QStringList urls;
    for (bool answers : c.answering) {
        // Servers live on the test's thread and answer while it waits, whereas both agents run on
        // the network thread.
        servers.push_back(std::make_unique<StunResponder>(answers));
        urls << servers.back()->url();
    }
    std::unique_ptr<rtc::IceTransport> a, b;
    std::atomic<int> gathered{0};
    std::atomic<bool> a_up{false}, b_up{false};
    on_network([&] {
        rtc::IceConfig config;
        config.local_addresses = {QStringLiteral("127.0.0.1")};
        config.stun_urls = urls;
        config.controlling = true;
        a = std::make_unique<rtc::IceTransport>(config);
        // The same config is reused for `b`, which gets no STUN servers. All requests the servers
        // count therefore come from `a`.
        config.stun_urls.clear();
        config.controlling = false;
        b = std::make_unique<rtc::IceTransport>(config);
        a->on_state = [&](rtc::IceTransport::State s) {
            // Stays true once set, even if further states follow.
            a_up = a_up || s == rtc::IceTransport::State::Connected;
        };
        b->on_state = [&](rtc::IceTransport::State s) {
            b_up = b_up || s == rtc::IceTransport::State::Connected;
        };
        a->gather([&] { gathered++; });
        b->gather([&] { gathered++; });
    });
    ASSERT_TRUE(wait_for([&] { return gathered == 2; }, std::chrono::seconds(60)));
    QList<rtc::sdp::Candidate> candidates;
    on_network([&] { candidates = a->local_candidates(); });
    // These point into `candidates`, which must not change while they are in use.
    const rtc::sdp::Candidate* host = nullptr;
    const rtc::sdp::Candidate* srflx = nullptr;
    for (const auto& candidate : candidates) {
        if (candidate.type == QLatin1String("host"))
            host = &candidate;
        if (candidate.type == QLatin1String("srflx"))
            srflx = &candidate;
    }
    ASSERT_TRUE(host);
    ASSERT_TRUE(srflx) << "no server-reflexive candidate";
    EXPECT_EQ(srflx->address, QStringLiteral("127.0.0.1"));
    // The responder reports the sender's port plus 1000, so a match shows that the address in the
    // reply was used and not the local one.
    EXPECT_EQ(srflx->port, host->port + StunResponder::MAPPED_SHIFT);
    EXPECT_EQ(srflx->related_address, host->address);
    EXPECT_EQ(srflx->related_port, host->port);
    // A direct host path has to be preferred over one through a mapping.
    EXPECT_LT(srflx->priority, host->priority);
    for (size_t i = 0; i < servers.size(); ++i)
        EXPECT_EQ(servers[i]->requests() > 0, c.asked[i]) << "server " << i;
    on_network([&] {
        a->set_remote(b->local_ufrag(), b->local_pwd(), b->local_candidates());
        b->set_remote(a->local_ufrag(), a->local_pwd(), a->local_candidates());
    });
    EXPECT_TRUE(wait_for([&] { return a_up && b_up; }));
    on_network([&] {
        a.reset();
        b.reset();
    });
}

// The last case has two answering servers and expects the second to stay unasked: one
// server-reflexive candidate is enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, Stun,
    testing::Values(StunCase{"one_server", {true}, {true}},
                    StunCase{"silent_then_answering", {false, true}, {true, true}},
                    StunCase{"answering_then_unasked", {true, true}, {true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

struct DtlsCase {
    const char* name;
    bool a_is_client;
    // `b` is given a fingerprint for `a` with its first hex digit changed.
    bool tamper;
};

class Dtls : public testing::TestWithParam<DtlsCase> {};

TEST_P(Dtls, HandshakeChecksTheFingerprint) {
    Pair p;
    on_network([&] {
        // The change swaps one hex digit for another, so the text keeps its form and fails on its
        // value. `a` gets the right fingerprint for `b`, which leaves `b` as the side that has to
        // object.
        QString a_print = p.a->cert->fingerprint();
        if (GetParam().tamper)
            a_print[0] = a_print[0] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
        p.a->secure(GetParam().a_is_client, p.b->cert->fingerprint(), false);
        p.b->secure(!GetParam().a_is_client, a_print, false);
    });
    // After both sides have DTLS, so each finds it in place when ICE reports the connection.
    p.connect_ice();
    if (GetParam().tamper) {
        // Nothing is expected of `a` here: the side that sees the mismatch is the one that must
        // not come up.
        EXPECT_TRUE(wait_for([&] { return p.b->dtls_failed.load(); }));
        EXPECT_FALSE(p.b->dtls_up);
    } else {
        EXPECT_TRUE(wait_for([&] { return p.a->dtls_up && p.b->dtls_up; }));
        EXPECT_FALSE(p.a->dtls_failed || p.b->dtls_failed);
    }
}

// The changed fingerprint is tried in both roles. With `a` as server the client does the checking;
// with `a` as client the server does, which shows that it asks for the client's certificate too.
INSTANTIATE_TEST_SUITE_P(
    Cases, Dtls,
    testing::Values(DtlsCase{"offerer_client", true, false},
                    DtlsCase{"offerer_server", false, false},
                    DtlsCase{"flipped_fingerprint_byte_client_checks", false, true},
                    DtlsCase{"flipped_fingerprint_byte_server_checks", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Dtls, HandshakeSurvivesLostDatagrams) {
    Pair p;
    std::atomic<int> dropped{0};
    on_network([&] {
        int seen = 0;
        // Drop every other DTLS datagram early on: retransmission has to carry the handshake.
        rtc::set_datagram_filter([&dropped, seen](const char* data, std::size_t) mutable {
            // DTLS records start with a byte from 20 to 63. STUN starts lower, so ICE's checks
            // pass and the path comes up undisturbed.
            const auto first = static_cast<unsigned char>(data[0]);
            // `seen` rises by one for each DTLS datagram: the first nine are considered, and of
            // these the 1st, 3rd, 5th, 7th and 9th are dropped. After that everything passes, so
            // the handshake can finish.
            if (first < 20 || first > 63 || seen++ > 8)
                return false;
            if (seen % 2 == 0)
                return false;
            dropped++;
            return true;
        });
        p.a->secure(true, p.b->cert->fingerprint(), false);
        p.b->secure(false, p.a->cert->fingerprint(), false);
    });
    p.connect_ice();
    // Longer than usual, as each loss costs a retransmission timeout.
    EXPECT_TRUE(wait_for([&] { return p.a->dtls_up && p.b->dtls_up; }, std::chrono::seconds(30)));
    EXPECT_GT(dropped.load(), 0);
    // The filter is shared by all transports and refers to the local counter, so it has to go
    // before the test ends.
    on_network([] { rtc::set_datagram_filter({}); });
}

// Comparing digests keeps a failure message to 32 bytes instead of megabytes.
QByteArray sha(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

TEST(Sctp, ChannelsOpenBothWaysAndCarryLargeMessagesWhole) {
    Pair p;
    // Owned by the channels of `a`; the test uses it inside network tasks.
    rtc::DataChannel* ours = nullptr;
    on_network([&] {
        p.a->secure(true, p.b->cert->fingerprint(), true);
        p.b->secure(false, p.a->cert->fingerprint(), true);
        // Made before there is a connection, so its OPEN has to be held back until the association
        // is up.
        ours = p.a->channels->create(QStringLiteral("frame"), 1);
    });
    p.connect_ice();
    // Being announced on `b` proves that the OPEN arrived, so the channel can be looked up there.
    ASSERT_TRUE(wait_for([&] { return p.a->sctp_up && p.b->sctp_up && p.b->announced == 1; }));
    // Touched on the network thread alone; the atomic counter is what the test polls.
    std::vector<QByteArray> got;
    std::atomic<int> count{0};
    QString label;
    bool binary_seen = false;
    on_network([&] {
        rtc::DataChannel* theirs = p.b->channels->all().front();
        label = theirs->label();
        theirs->on_message = [&](const QByteArray& data, bool binary) {
            got.push_back(data);
            binary_seen = binary;
            count++;
        };
    });
    EXPECT_EQ(label, QStringLiteral("frame"));
    // An odd size far above one datagram, so the message is sent in many pieces with a partial one
    // at the end. The quotient shifts the byte pattern every 251 bytes, so lost or swapped pieces
    // change the digest.
    QByteArray big(3'000'001, '\0');
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i * 7 + i / 251);
    on_network([&] {
        EXPECT_TRUE(ours->send(big, true));
        // An empty message has to arrive as a message of its own, after the large one.
        EXPECT_TRUE(ours->send(QByteArray(), true));
    });
    ASSERT_TRUE(wait_for([&] { return count == 2; }, std::chrono::seconds(30)));
    on_network([&] {
        EXPECT_EQ(sha(got[0]), sha(big));
        EXPECT_TRUE(got[1].isEmpty());
        EXPECT_TRUE(binary_seen);
    });
    // Starts at -1 so that only a real reading of 0 ends the wait. The sender's buffer empties
    // once the peer has acknowledged the data.
    std::atomic<qint64> left{-1};
    EXPECT_TRUE(wait_for([&] {
        on_network([&] { left = ours->buffered(); });
        return left == 0;
    }));
}

// The OPENs of channels made before the association came up leave together: on a lossy path
// one lost datagram must not open a channel seconds after the others (the session would be
// active without its file channel). The first may go alone; the rest share one datagram.
TEST(Sctp, ChannelsMadeBeforeTheAssociationCameUpOpenTogether) {
    Pair p;
    std::atomic<int> datagrams{0};
    std::vector<int> announced_at; // datagrams that had reached b when each channel appeared
    on_network([&] {
        p.a->secure(true, p.b->cert->fingerprint(), true);
        p.b->secure(false, p.a->cert->fingerprint(), true);
        for (const char* label : {"ctl", "frame", "file"})
            p.a->channels->create(QString::fromLatin1(label), 1);
        // Counts before handing the datagram on, so a channel announced while it is processed is
        // stamped with the number of the datagram that carried its OPEN.
        p.b->ice->on_datagram = [&, inner = p.b->ice->on_datagram](const char* data,
                                                                   std::size_t size) {
            datagrams++;
            inner(data, size);
        };
        // Replaces the handler set by secure(), so it has to raise `announced` itself; the wait
        // below depends on it.
        p.b->channels->on_announced = [&](rtc::DataChannel*) {
            announced_at.push_back(datagrams);
            p.b->announced++;
        };
    });
    p.connect_ice();
    ASSERT_TRUE(wait_for([&] { return p.b->announced == 3; }));
    on_network([&] {
        ASSERT_EQ(announced_at.size(), 3u);
        // Stamps of 7, 8, 8 or 8, 8, 8 pass. With 7, 8, 9 each OPEN had a datagram of its own and
        // both checks fail.
        EXPECT_LE(announced_at[2] - announced_at[0], 1) << "the OPENs came in three datagrams";
        EXPECT_EQ(announced_at[1], announced_at[2]);
    });
}

TEST(Sctp, ClosingAChannelClosesItOnBothSides) {
    Pair p;
    rtc::DataChannel* ours = nullptr;
    std::atomic<bool> ours_closed{false}, theirs_closed{false};
    on_network([&] {
        // The roles are the other way round than in the tests above: the channel is made by the
        // DTLS server.
        p.a->secure(false, p.b->cert->fingerprint(), true);
        p.b->secure(true, p.a->cert->fingerprint(), true);
        ours = p.a->channels->create(QStringLiteral("ctl"), 0);
        ours->on_close = [&] { ours_closed = true; };
        // Attaches the close handler as soon as the channel appears, so it is in place before the
        // close below.
        p.b->channels->on_announced = [&](rtc::DataChannel* c) {
            p.b->announced++;
            c->on_close = [&] { theirs_closed = true; };
        };
    });
    p.connect_ice();
    ASSERT_TRUE(wait_for([&] { return p.b->announced == 1; }));
    // One side closes; the other has to notice through the stream reset that SCTP carries.
    on_network([&] { ours->close(); });
    EXPECT_TRUE(wait_for([&] { return ours_closed && theirs_closed; }));
}

class RefusedOption : public testing::TestWithParam<const char*> {};

// A socket option usrsctp refuses ends the transport at its start with a failure naming the
// option: nothing connects and nothing more is accepted. With none refused it starts.
TEST_P(RefusedOption, EndsTheTransportWithItsName) {
    const std::string refused = GetParam();
    // Declared before `side`, because the failure handler refers to it and the side is destroyed
    // first.
    std::vector<QString> failures;
    std::unique_ptr<Side> side;
    bool accepted = false;
    int associations = -1;
    on_network([&] {
        // Applies to transports in general, so it is set just before this one is made and cleared
        // right after its start, within one task.
        rtc::refuse_sctp_option(refused);
        side = std::make_unique<Side>(true);
        // There is no peer, so its own fingerprint serves as a placeholder; no handshake takes
        // place.
        side->secure(true, side->cert->fingerprint(), true);
        // Between secure(), which creates the transport, and start(), which is where the failure
        // is reported.
        side->sctp->on_failed = [&](const QString& why) { failures.push_back(why); };
        side->sctp->start();
        rtc::refuse_sctp_option({});
        // With a working socket this is accepted although nothing is connected yet. After a
        // failure it has to be refused.
        accepted = side->sctp->send(0, 51, QByteArray("after"));
        // A count over the whole process. Zero after a failure shows that the half-made
        // association was given back.
        associations = rtc::sctp_live_associations();
    });
    if (refused.empty()) {
        EXPECT_TRUE(failures.empty()) << failures.front().toStdString();
        EXPECT_TRUE(accepted);
        EXPECT_EQ(associations, 1);
    } else {
        // Exactly one report, even though a send was tried after the failure.
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_TRUE(failures[0].contains(QString::fromStdString(refused)))
            << failures[0].toStdString();
        EXPECT_FALSE(accepted);
        EXPECT_EQ(associations, 0);
    }
    EXPECT_FALSE(side->sctp_up);
}

INSTANTIATE_TEST_SUITE_P(Options, RefusedOption,
                         testing::Values("", "non-blocking", "SO_LINGER", "SO_SNDBUF", "SO_RCVBUF",
                                         "SCTP_ENABLE_STREAM_RESET", "SCTP_RECVRCVINFO",
                                         "SCTP_NODELAY", "SCTP_FRAGMENT_INTERLEAVE",
                                         "SCTP_PEER_ADDR_PARAMS", "SCTP_INITMSG", "SCTP_EVENT"),
                         [](const auto& info) {
                             // Test names may not be empty or contain "-", so "non-blocking"
                             // becomes "non_blocking".
                             std::string name = *info.param ? info.param : "none_refused";
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// End-of-pass work runs before anything queued after it, lower stages first, once per owner,
// including work added while it runs; forgotten work does not run.
TEST(PassEnd, WorkRunsOnceAtTheEndOfThePassLowerStagesFirst) {
    std::vector<std::string> order;
    std::atomic<bool> done{false};
    // Only the addresses matter: they identify the owners.
    int socket_owner = 0, sctp_owner = 0, gone_owner = 0;
    on_network([&] {
        namespace pass_end = rtc::pass_end;
        pass_end::schedule(&socket_owner, pass_end::Socket, [&] { order.push_back("socket"); });
        // The same owner already has work in this stage, so this one is not added and "twice"
        // never appears.
        pass_end::schedule(&socket_owner, pass_end::Socket, [&] { order.push_back("twice"); });
        pass_end::schedule(&gone_owner, pass_end::Sctp, [&] { order.push_back("forgotten"); });
        // What an owner does before it goes away, so that its queued work cannot run on a dead
        // object.
        pass_end::forget(&gone_owner);
        pass_end::schedule(&sctp_owner, pass_end::Sctp, [&] {
            order.push_back("sctp");
            // Handed down during the end of the pass: still sent in this pass.
            pass_end::schedule(&sctp_owner, pass_end::Socket, [&] { order.push_back("late"); });
        });
        // Queued while the pass is still running, yet it has to come after all end-of-pass work.
        aio::soon([&] {
            order.push_back("next");
            done = true;
        });
        // Comes out first, as scheduling runs nothing at once. Then follow "sctp" from the lower
        // stage, "socket", "late", which was added during the end of the pass, and at last "next".
        order.push_back("pass");
    });
    ASSERT_TRUE(wait_for([&] { return done.load(); }));
    on_network([&] {
        EXPECT_EQ(order, (std::vector<std::string>{"pass", "sctp", "socket", "late", "next"}));
    });
}

// The UDP socket of this process bound to 127.0.0.1:`port`, or -1.
int udp_socket_on(int port) {
    // Tries the descriptors one by one. On numbers that are closed or not sockets getsockopt
    // fails, and the search goes on.
    for (int fd = 0; fd < 4096; ++fd) {
        int type = 0;
        socklen_t size = sizeof type;
        sockaddr_in address{};
        // Reset for each descriptor, as getsockname overwrites it with the length it filled in.
        socklen_t address_size = sizeof address;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_DGRAM &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_size) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == port)
            return fd;
    }
    return -1;
}

struct PathCase {
    const char* name;
    // The path asked for, which need not be the one used: the last case asks for Auto and ends on
    // Batch.
    rtc::SendPath path;
    bool lossy;           // every 40th DTLS data datagram is dropped, both ways
    bool refuse_segments; // the socket cannot offload segmentation (checksums off)
    rtc::SendPath expect; // in use at the end
};

class SendPaths : public testing::TestWithParam<PathCase> {};

// Bulk transfer over each way datagrams can reach the socket: every message arrives whole and
// in order, no datagram that arrives is longer than the 1200 bytes DTLS is told, and the
// batched paths need far fewer calls than datagrams.
TEST_P(SendPaths, MessagesArriveWholeAndDatagramsStayWithinTheMtu) {
    const PathCase c = GetParam();
    // A process-wide setting, made before the sockets exist and put back to Auto at the end.
    on_network([&] { rtc::set_send_path(c.path); });
    Pair p;
    rtc::DataChannel* ours = nullptr;
    on_network([&] {
        p.a->secure(true, p.b->cert->fingerprint(), true);
        p.b->secure(false, p.a->cert->fingerprint(), true);
        ours = p.a->channels->create(QStringLiteral("file"), 1);
    });
    p.connect_ice();
    ASSERT_TRUE(wait_for([&] { return p.a->sctp_up && p.b->sctp_up && p.b->announced == 1; }));
    if (c.refuse_segments) {
        int port = 0;
        on_network([&] { port = p.a->ice->local_candidates().value(0).port; });
        // Both stacks live in this process, so the socket inside the transport can be found by its
        // port and changed from outside.
        const int fd = udp_socket_on(port);
        ASSERT_GE(fd, 0);
        const int on = 1;
        // Linux refuses segmentation offload on a UDP socket whose checksums are off, so this
        // forces the fallback without needing another kernel.
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }
    std::atomic<int> dropped{0};
    if (c.lossy)
        on_network([&] {
            int seen = 0;
            rtc::set_datagram_filter([&dropped, seen](const char* data, std::size_t) mutable {
                // The count rises for application data alone, so the handshake neither suffers nor
                // shifts it: the 40th, 80th and so on are dropped.
                if (static_cast<unsigned char>(data[0]) != 23 || ++seen % 40)
                    return false; // 23: DTLS application data
                dropped++;
                return true;
            });
        });
    std::vector<QByteArray> sent, got;
    for (int i = 0; i < 24; ++i) {
        // Sizes from 1 byte to under 400,001 in no regular order: 1, then 104,730, 209,459,
        // 314,188 and, after wrapping, 18,917.
        QByteArray m(1 + (i * 104729) % 400'000, '\0');
        for (int k = 0; k < m.size(); ++k)
            m[k] = char(k * 31 + i + k / 977);
        sent.push_back(m);
    }
    std::atomic<int> count{0};
    on_network([&] {
        // Set before the first send in the same task, so no message can arrive without a receiver.
        p.b->channels->all().front()->on_message = [&](const QByteArray& data, bool) {
            got.push_back(data);
            count++;
        };
        for (const QByteArray& m : sent)
            EXPECT_TRUE(ours->send(m, true));
    });
    ASSERT_TRUE(wait_for([&] { return count == int(sent.size()); }, std::chrono::seconds(60)))
        << count << " of " << sent.size();
    rtc::SendStats a, b;
    on_network([&] {
        // Off before the statistics are read, and before the local counter it refers to goes away.
        rtc::set_datagram_filter({});
        a = rtc::send_stats(*p.a->ice);
        b = rtc::send_stats(*p.b->ice);
        for (size_t i = 0; i < sent.size(); ++i)
            EXPECT_EQ(sha(got[i]), sha(sent[i])) << "message " << i;
    });
    // Guards the test itself: a lossy run in which nothing was dropped would prove nothing.
    EXPECT_EQ(dropped > 0, c.lossy);
    EXPECT_LE(p.a->largest_in.load(), 1200);
    EXPECT_LE(p.b->largest_in.load(), 1200);
    // The sender's own view of the limit, next to what arrived.
    EXPECT_LE(a.largest, 1200);
    EXPECT_EQ(a.path, c.expect);
    qint64 total = 0;
    for (const QByteArray& m : sent)
        total += m.size();
    // With at most 1200 bytes in each, fewer datagrams could not have carried the payload. It
    // shows that the counter saw the whole transfer.
    EXPECT_GE(a.datagrams, total / 1200);
    // Batched: a pass's datagrams in one call; a loss makes passes short while it is repaired.
    if (c.expect == rtc::SendPath::Single) {
        // One call per datagram, so the two counters have to agree exactly.
        EXPECT_EQ(a.calls, a.datagrams);
    } else if (c.lossy) {
        EXPECT_LT(a.calls, a.datagrams);
    } else {
        // More than ten datagrams per call on average.
        EXPECT_LT(a.calls * 10, a.datagrams);
    }
    // The receiver's acknowledgements: a small fraction of what it received.
    if (!c.lossy) {
        // Not asked of lossy runs, where gaps make the receiver report more often.
        EXPECT_LT(b.datagrams * 8, a.datagrams);
    }
    // Later tests in this process expect the automatic choice.
    on_network([] { rtc::set_send_path(rtc::SendPath::Auto); });
}

// The first and last case both ask for Auto and differ only in the socket option, so the change
// from Segments to Batch comes from the refusal alone. The first expects a kernel that offers UDP
// segmentation.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendPaths,
    testing::Values(
        PathCase{"auto", rtc::SendPath::Auto, false, false, rtc::SendPath::Segments},
        PathCase{"segments_lossy", rtc::SendPath::Segments, true, false, rtc::SendPath::Segments},
        PathCase{"batch", rtc::SendPath::Batch, false, false, rtc::SendPath::Batch},
        PathCase{"batch_lossy", rtc::SendPath::Batch, true, false, rtc::SendPath::Batch},
        PathCase{"one_by_one_lossy", rtc::SendPath::Single, true, false, rtc::SendPath::Single},
        PathCase{"no_segmentation_falls_back_to_batch", rtc::SendPath::Auto, false, true,
                 rtc::SendPath::Batch}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
