// The push channel's WebSocket client of the Windows build against a small server on loopback
// that speaks the protocol by hand: the opening handshake and its accept check, fragments, pings,
// masking of the client's frames and the close handshake.

#include "service/websocket_client.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Client and server share the test's thread, so both move forward only while this loop processes
// events. The condition is evaluated once more after the loop, so one that comes true in the last
// pass still counts as met.
bool wait_for(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Builds an unmasked frame, the form a server sends. The length goes into the second byte up to
// 125; above that the byte is 126 and two big-endian bytes follow, so a payload must stay under
// 65536 bytes. The 315 bytes of the Cyrillic greeting plus 300 letters give 126, 0x01, 0x3b.
QByteArray server_frame(int opcode, const QByteArray& payload, bool fin = true) {
    QByteArray out;
    out.append(static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (payload.size() < 126) {
        out.append(static_cast<char>(payload.size()));
    } else {
        out.append(static_cast<char>(126));
        out.append(static_cast<char>(payload.size() >> 8));
        out.append(static_cast<char>(payload.size() & 0xff));
    }
    return out + payload;
}

// One client frame read from `buffer`, unmasked; empty opcode -1 while incomplete.
struct Parsed {
    // Zero cannot mark an incomplete frame because it is the opcode of a continuation.
    int opcode = -1;
    bool masked = false;
    QByteArray payload;
};
// Takes one frame off the front of the buffer. While its payload has not fully arrived the buffer
// stays as it is, so the caller can append more bytes and try again.
Parsed take_client_frame(QByteArray& buffer) {
    Parsed p;
    if (buffer.size() < 2)
        return p;
    // The top bit of this byte is the mask flag and the low seven bits are the length or a marker:
    // 0x85 means masked with 5 bytes.
    quint64 size = static_cast<quint8>(buffer[1]) & 0x7f;
    qsizetype at = 2;
    if (size == 126) {
        size = (static_cast<quint8>(buffer[2]) << 8) | static_cast<quint8>(buffer[3]);
        at = 4;
    } else if (size == 127) {
        // The marker 127 has to be cleared before the eight big-endian bytes are shifted in; a
        // tail of 01 11 70 gives 70000.
        size = 0;
        for (int i = 2; i < 10; ++i)
            size = (size << 8) | static_cast<quint8>(buffer[i]);
        at = 10;
    }
    p.masked = static_cast<quint8>(buffer[1]) & 0x80;
    // In an unmasked frame these bytes already belong to the payload; the mask is then left unused
    // and the position does not move.
    const QByteArray mask = buffer.mid(at, 4);
    at += p.masked ? 4 : 0;
    if (buffer.size() < at + static_cast<qsizetype>(size))
        return p;
    // Set only once the whole frame is present, since callers take a non-negative opcode as
    // success. The and drops the final-fragment bit, so 0x81 becomes 1.
    p.opcode = static_cast<quint8>(buffer[0]) & 0x0f;
    p.payload = buffer.mid(at, static_cast<qsizetype>(size));
    // XOR with the same repeating four bytes undoes the client's masking.
    if (p.masked)
        for (qsizetype i = 0; i < p.payload.size(); ++i)
            p.payload[i] = static_cast<char>(p.payload[i] ^ mask[i % 4]);
    buffer.remove(0, at + static_cast<qsizetype>(size));
    return p;
}

TEST(WebSocketClient, AcceptValueAndFrameLengthsFollowTheProtocol) {
    // The example key and answer of RFC 6455 section 1.3.
    EXPECT_EQ(WebSocketClient::accept_for("dGhlIHNhbXBsZSBub25jZQ=="),
              QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
    const QByteArray mask("\x01\x02\x03\x04", 4);
    struct Case {
        qsizetype size;
        QByteArray header;
    };
    // The sizes sit around the changes of length format: 125 is the last that fits seven bits, 126
    // the first to need two more bytes, and 70000 exceeds sixteen bits and needs eight. Header
    // lengths are given explicitly because a zero byte would otherwise end the literal.
    const Case cases[] = {
        {5, QByteArray("\x81\x85", 2)},
        {125, QByteArray("\x81\xfd", 2)},
        {126, QByteArray("\x81\xfe\x00\x7e", 4)},
        {70000, QByteArray("\x81\xff\x00\x00\x00\x00\x00\x01\x11\x70", 10)},
    };
    for (const Case& c : cases) {
        const QByteArray payload(c.size, 'x');
        const QByteArray frame = WebSocketClient::frame(1, payload, mask);
        EXPECT_EQ(frame.left(c.header.size()), c.header) << c.size;
        EXPECT_EQ(frame.mid(c.header.size(), 4), mask);
        EXPECT_EQ(frame.size(), c.header.size() + 4 + c.size);
        // Parsing consumes its argument, so it works on a copy.
        QByteArray copy = frame;
        EXPECT_EQ(take_client_frame(copy).payload, payload);
    }
}

class FakeServer : public QObject {
public:
    FakeServer() {
        // No port is given, so the system picks a free one and the tests ask for it through
        // serverPort().
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] {
            peer = server.nextPendingConnection();
            QObject::connect(peer, &QTcpSocket::readyRead, this, [this] { on_read(); });
        });
    }
    // One read may hold part of the request, or frames directly behind it. Bytes therefore collect
    // in `in`, and whatever follows the handshake falls through to the frame loop.
    void on_read() {
        in += peer->readAll();
        if (!upgraded) {
            const qsizetype end = in.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            request = in.left(end);
            in.remove(0, end + 4);
            QByteArray key;
            for (const QByteArray& line : request.split('\n'))
                if (line.toLower().startsWith("sec-websocket-key:"))
                    key = line.mid(line.indexOf(':') + 1).trimmed();
            // The flag is read when the request arrives, so a test must set it before the client
            // connects.
            const QByteArray accept =
                wrong_accept ? QByteArray("bogus") : WebSocketClient::accept_for(key);
            peer->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                        accept + "\r\n\r\n");
            upgraded = true;
        }
        // Takes out every complete frame; a partial one stays in `in` until the next read.
        for (Parsed p = take_client_frame(in); p.opcode >= 0; p = take_client_frame(in))
            frames.push_back(p);
    }
    QTcpServer server;
    QTcpSocket* peer = nullptr;
    QByteArray in, request;
    bool upgraded = false;
    bool wrong_accept = false;
    std::vector<Parsed> frames;
};

TEST(WebSocketClient, TalksToAServerThroughFragmentsPingsAndTheClose) {
    FakeServer server;
    WebSocketClient client;
    bool connected = false, disconnected = false;
    QStringList texts;
    QObject::connect(&client, &WebSocketClient::connected, [&] { connected = true; });
    QObject::connect(&client, &WebSocketClient::disconnected, [&] { disconnected = true; });
    QObject::connect(&client, &WebSocketClient::textMessageReceived,
                     [&](const QString& t) { texts << t; });
    QNetworkRequest request(QUrl(
        QStringLiteral("ws://127.0.0.1:%1/app/key?protocol=7").arg(server.server.serverPort())));
    request.setRawHeader("User-Agent", "QuorlVurn/test (win32)");
    client.open(request);
    ASSERT_TRUE(wait_for([&] { return connected; }));
    EXPECT_TRUE(server.request.startsWith("GET /app/key?protocol=7 HTTP/1.1\r\n"));
    EXPECT_TRUE(server.request.contains("\r\nUser-Agent: QuorlVurn/test (win32)"));
    EXPECT_TRUE(server.request.contains("\r\nSec-WebSocket-Version: 13"));

    // A text in two fragments with a ping between them, then a whole one of 300 bytes.
    const QByteArray long_text(300, 'y');
    server.peer->write(server_frame(1, "{\"event\":\"vu", false) + server_frame(9, "p1") +
                       server_frame(0, "rn.x\"}") + server_frame(1, "Здравей " + long_text));
    ASSERT_TRUE(wait_for([&] { return texts.size() == 2; }));
    EXPECT_EQ(texts[0], QStringLiteral("{\"event\":\"vurn.x\"}"));
    EXPECT_EQ(texts[1], QStringLiteral("Здравей ") + QString::fromLatin1(long_text));
    // Receiving both texts does not prove that the server has read the pong yet, hence a separate
    // wait.
    ASSERT_TRUE(wait_for([&] { return server.frames.size() == 1; }));
    EXPECT_EQ(server.frames[0].opcode, 10); // pong with the ping's payload
    EXPECT_EQ(server.frames[0].payload, "p1");

    client.sendTextMessage(QStringLiteral("{\"event\":\"pusher:ping\"}"));
    ASSERT_TRUE(wait_for([&] { return server.frames.size() == 2; }));
    EXPECT_EQ(server.frames[1].opcode, 1);
    EXPECT_TRUE(server.frames[1].masked);
    EXPECT_EQ(server.frames[1].payload, "{\"event\":\"pusher:ping\"}");

    // The server closes: the client answers with a close and reports the end.
    server.peer->write(server_frame(8, QByteArray("\x03\xe8", 2)));
    ASSERT_TRUE(wait_for([&] { return server.frames.size() == 3; }));
    EXPECT_EQ(server.frames[2].opcode, 8);
    // The connection is dropped only after the client's close frame has been seen, so that answer
    // cannot be lost.
    server.peer->disconnectFromHost();
    EXPECT_TRUE(wait_for([&] { return disconnected; }));
}

TEST(WebSocketClient, RefusesAWrongAcceptAndAClosedPort) {
    struct Case {
        bool listening;
        const char* what;
    };
    for (const Case c : {Case{true, "wrong accept"}, Case{false, "closed port"}}) {
        FakeServer server;
        server.wrong_accept = true;
        // Read before the server may be closed, because a server that no longer listens reports
        // port 0.
        const quint16 port = server.server.serverPort();
        if (!c.listening)
            server.server.close();
        WebSocketClient client;
        bool connected = false, failed = false;
        QObject::connect(&client, &WebSocketClient::connected, [&] { connected = true; });
        QObject::connect(&client, &WebSocketClient::error, [&] { failed = true; });
        client.open(QNetworkRequest(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port))));
        EXPECT_TRUE(wait_for([&] { return failed; })) << c.what;
        EXPECT_FALSE(connected) << c.what;
        EXPECT_FALSE(client.errorString().isEmpty()) << c.what;
    }
}

} // namespace
