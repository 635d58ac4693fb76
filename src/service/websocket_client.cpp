/*
 * Speaks the client side of the WebSocket protocol over a plain or TLS socket. `open` connects,
 * `on_transport_ready` writes the HTTP upgrade request, and from then on `on_read` gathers
 * whatever arrives in `m_buffer`: `read_handshake` takes the answer off its front, then
 * `read_frames` cuts out complete frames. Outgoing data goes through `send_frame`, which needs
 * `m_open`. Errors end in `fail`, which reports once and suppresses `disconnected`. Nothing resets
 * `m_failed` or `m_closing`, so one object serves one connection.
 */
#include "service/websocket_client.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>

namespace {

// These are the low four bits of a frame's first byte. Pings and pongs may arrive between the
// fragments of a text message, so their handling must leave `m_message` and `m_in_text` alone.
constexpr int OP_CONTINUATION = 0;
constexpr int OP_TEXT = 1;
constexpr int OP_BINARY = 2;
constexpr int OP_CLOSE = 8;
constexpr int OP_PING = 9;
constexpr int OP_PONG = 10;
// The server's whole answer to the opening request is never longer than this.
constexpr qsizetype MAX_HANDSHAKE = 16 * 1024;

// Draws from the operating system's generator, one call per byte, keeping the low 8 bits. Used for
// the handshake key and the frame masks.
QByteArray random_bytes(int n) {
    QByteArray out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(QRandomGenerator::system()->generate() & 0xff);
    return out;
}

} // namespace

WebSocketClient::WebSocketClient(QObject* parent) : QObject(parent) {}

WebSocketClient::~WebSocketClient() {
    if (m_socket) {
        // Disconnect first: `abort` can emit signals, and their handlers would run on an object
        // that is being destroyed.
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

QByteArray WebSocketClient::accept_for(const QByteArray& key) {
    // The protocol fixes this GUID. It is appended to the base64 text of the key, not to its
    // decoded bytes; the 20-byte SHA-1 digest becomes 28 base64 characters.
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                    QCryptographicHash::Sha1)
        .toBase64();
}

// `mask` must hold four bytes, as it is written into the frame and indexed by `i % 4`. A 5-byte
// text gives 0x81, 0x85, the mask and 5 masked bytes: 11 in all.
QByteArray WebSocketClient::frame(int opcode, const QByteArray& payload, const QByteArray& mask) {
    QByteArray out;
    // 0x80 marks the final fragment: outgoing messages are never split.
    out.append(static_cast<char>(0x80 | (opcode & 0x0f)));
    const quint64 size = static_cast<quint64>(payload.size());
    if (size < 126) {
        out.append(static_cast<char>(0x80 | size));
    } else if (size <= 0xffff) {
        // The top bit says the payload is masked, as a client's must be; 126 announces a 16-bit
        // big-endian length. For 300 bytes: 0xFE, 0x01, 0x2C.
        out.append(static_cast<char>(0x80 | 126));
        out.append(static_cast<char>(size >> 8));
        out.append(static_cast<char>(size & 0xff));
    } else {
        out.append(static_cast<char>(0x80 | 127));
        // Eight length bytes, highest first: 65536 is written as 0 0 0 0 0 1 0 0.
        for (int shift = 56; shift >= 0; shift -= 8)
            out.append(static_cast<char>((size >> shift) & 0xff));
    }
    out.append(mask);
    for (qsizetype i = 0; i < payload.size(); ++i)
        out.append(static_cast<char>(payload[i] ^ mask[i % 4]));
    return out;
}

void WebSocketClient::open(const QNetworkRequest& request) {
    m_request = request;
    const QUrl url = request.url();
    const bool secure = url.scheme() == QLatin1String("wss");
    if (!secure && url.scheme() != QLatin1String("ws")) {
        fail(QAbstractSocket::UnsupportedSocketOperationError,
             QStringLiteral("not a WebSocket URL: ") + url.toString());
        return;
    }
    const quint16 port = static_cast<quint16>(url.port(secure ? 443 : 80));
    if (secure) {
        auto* tls = new QSslSocket;
        m_socket.reset(tls);
        // With TLS the request must wait for `encrypted`; `connected` already fires when the TCP
        // link is up, before the TLS handshake.
        connect(tls, &QSslSocket::encrypted, this, &WebSocketClient::on_transport_ready);
        connect(tls, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
            fail(QAbstractSocket::SslHandshakeFailedError,
                 errors.isEmpty() ? QStringLiteral("TLS failed") : errors.first().errorString());
        });
    } else {
        m_socket = std::make_unique<QTcpSocket>();
        connect(m_socket.get(), &QTcpSocket::connected, this, &WebSocketClient::on_transport_ready);
    }
    connect(m_socket.get(), &QTcpSocket::readyRead, this, &WebSocketClient::on_read);
    connect(m_socket.get(), &QTcpSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError code) {
                // After a close has begun, the remote side hanging up is the expected end, so it
                // is left to the `disconnected` handler below.
                if (code == QAbstractSocket::RemoteHostClosedError && m_closing)
                    return; // the end of a close handshake
                fail(code, m_socket->errorString());
            });
    connect(m_socket.get(), &QTcpSocket::disconnected, this, [this] {
        // `fail` has already told the caller through `error`; a failed connection does not emit
        // `disconnected` as well.
        if (m_failed)
            return;
        m_open = false;
        Q_EMIT disconnected();
    });
    if (secure)
        static_cast<QSslSocket*>(m_socket.get())->connectToHostEncrypted(url.host(), port);
    else
        m_socket->connectToHost(url.host(), port);
}

void WebSocketClient::on_transport_ready() {
    const QUrl url = m_request.url();
    // Kept in a member because `read_handshake` checks the server's answer against it.
    m_key = random_bytes(16).toBase64();
    // The encoded form keeps spaces and non-ASCII characters out of the request line. A URL
    // without a path still needs "/" there.
    QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    if (path.isEmpty())
        path = "/";
    if (url.hasQuery())
        path += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    const bool default_port = url.port(-1) == -1;
    QByteArray text =
        "GET " + path + " HTTP/1.1\r\nHost: " + url.host().toUtf8() +
        (default_port ? QByteArray() : ':' + QByteArray::number(url.port())) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + m_key +
        "\r\nSec-WebSocket-Version: 13\r\n";
    // The caller's headers follow the fixed ones; the empty line after them ends the request.
    for (const QByteArray& name : m_request.rawHeaderList())
        text += name + ": " + m_request.rawHeader(name) + "\r\n";
    text += "\r\n";
    m_socket->write(text);
}

void WebSocketClient::on_read() {
    // TCP keeps no message borders: a read may bring half a frame or several, so bytes collect
    // here until a whole unit can be taken.
    m_buffer += m_socket->readAll();
    if (!m_open && !read_handshake())
        return;
    // The first frames may come in the same read as the handshake answer. `m_open` is tested again
    // because a slot on `connected` may have dropped the connection.
    if (m_open)
        read_frames();
}

// Returns true once the upgrade is accepted. False means either that more bytes are needed or that
// `fail` was called.
bool WebSocketClient::read_handshake() {
    const qsizetype end = m_buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        // Bounds the buffer while the blank line that ends the headers has not come.
        if (m_buffer.size() > MAX_HANDSHAKE)
            fail(QAbstractSocket::ProxyProtocolError, QStringLiteral("oversized handshake answer"));
        return false;
    }
    const QList<QByteArray> lines = m_buffer.left(end).split('\n');
    // Removes the headers and the blank line; bytes after them are already frames and stay for
    // `read_frames`.
    m_buffer.remove(0, end + 4);
    const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
    // "HTTP/1.1 101 Switching Protocols" splits into "HTTP/1.1", "101" and the words after it; 101
    // is the one status that accepts the upgrade.
    if (status.size() < 2 || !status[0].startsWith("HTTP/1.") || status[1] != "101") {
        fail(QAbstractSocket::ConnectionRefusedError,
             QStringLiteral("the server refused the WebSocket: ") +
                 QString::fromUtf8(lines.value(0).trimmed()));
        return false;
    }
    QByteArray accept;
    // Starts at 1 to skip the status line. Header names are compared without case, and `trimmed`
    // also drops the '\r' that splitting at '\n' leaves.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0 && lines[i].left(colon).trimmed().toLower() == "sec-websocket-accept")
            accept = lines[i].mid(colon + 1).trimmed();
    }
    // A missing header leaves `accept` empty, which never equals the 28-character value, so it is
    // refused too.
    if (accept != accept_for(m_key)) {
        fail(QAbstractSocket::ConnectionRefusedError,
             QStringLiteral("wrong Sec-WebSocket-Accept in the answer"));
        return false;
    }
    // Set before the signal so that a slot on `connected` can send at once.
    m_open = true;
    Q_EMIT connected();
    return true;
}

// Handles each complete frame in the buffer. Returns true when the rest must wait for more bytes,
// false when reading has stopped. An incomplete frame is left untouched and parsed again from its
// first byte on the next read.
bool WebSocketClient::read_frames() {
    for (;;) {
        // Checked on each pass because a slot on `textMessageReceived` may have ended the
        // connection.
        if (!m_socket || !m_open)
            return false;
        if (m_buffer.size() < 2)
            return true;
        const auto b0 = static_cast<quint8>(m_buffer[0]);
        const auto b1 = static_cast<quint8>(m_buffer[1]);
        const bool fin = b0 & 0x80;
        const int opcode = b0 & 0x0f;
        const bool masked = b1 & 0x80;
        // Up to 125 this is the length itself; 126 and 127 say that it follows in 2 or 8 bytes.
        quint64 size = b1 & 0x7f;
        qsizetype at = 2;
        if (size == 126) {
            if (m_buffer.size() < 4)
                return true;
            size = (static_cast<quint64>(static_cast<quint8>(m_buffer[2])) << 8) |
                   static_cast<quint8>(m_buffer[3]);
            at = 4;
        } else if (size == 127) {
            if (m_buffer.size() < 10)
                return true;
            size = 0;
            for (int i = 2; i < 10; ++i)
                size = (size << 8) | static_cast<quint8>(m_buffer[i]);
            at = 10;
        }
        // Must come before the casts to `qsizetype`, where a huge 64-bit length would turn
        // negative. It also refuses the frame before its body is buffered.
        if (size > static_cast<quint64>(MAX_MESSAGE)) {
            fail(QAbstractSocket::DatagramTooLargeError, QStringLiteral("message too large"));
            return false;
        }
        const qsizetype mask_at = at;
        if (masked)
            at += 4;
        if (m_buffer.size() < at + static_cast<qsizetype>(size))
            return true;
        QByteArray payload = m_buffer.mid(at, static_cast<qsizetype>(size));
        if (masked)
            for (qsizetype i = 0; i < payload.size(); ++i)
                payload[i] = static_cast<char>(payload[i] ^ m_buffer[mask_at + i % 4]);
        m_buffer.remove(0, at + static_cast<qsizetype>(size));

        switch (opcode) {
        case OP_TEXT:
        case OP_BINARY:
        case OP_CONTINUATION:
            // Binary messages are not for us: they are read and dropped.
            if (opcode == OP_TEXT) {
                // A new text message replaces any unfinished one.
                m_in_text = true;
                m_message = payload;
            } else if (opcode == OP_BINARY) {
                // With the flag off, the continuation frames of a binary message are dropped as
                // well.
                m_in_text = false;
                m_message.clear();
            } else if (m_in_text) {
                m_message += payload;
            }
            // Fragments that each pass the size check above can still add up to more than the
            // limit.
            if (m_message.size() > MAX_MESSAGE) {
                fail(QAbstractSocket::DatagramTooLargeError, QStringLiteral("message too large"));
                return false;
            }
            if (fin && m_in_text) {
                // Decoded only when complete, since a fragment may end in the middle of a UTF-8
                // character.
                const QString text = QString::fromUtf8(m_message);
                m_in_text = false;
                m_message.clear();
                Q_EMIT textMessageReceived(text);
            }
            break;
        case OP_PING:
            // A pong returns the ping's payload unchanged.
            send_frame(OP_PONG, payload);
            break;
        case OP_PONG:
            break;
        case OP_CLOSE:
            // If we began the close, this frame is the answer to ours and gets no reply. Otherwise
            // the two-byte status code is echoed, without the reason text.
            if (!m_closing) {
                m_closing = true;
                send_frame(OP_CLOSE, payload.left(2));
            }
            // Unlike `abort`, this lets pending writes go out first, so the close reply is still
            // sent.
            m_socket->disconnectFromHost();
            return false;
        default:
            fail(QAbstractSocket::UnknownSocketError, QStringLiteral("unknown WebSocket opcode"));
            return false;
        }
    }
}

void WebSocketClient::send_frame(int opcode, const QByteArray& payload) {
    // Outside an open connection the frame is dropped silently; nothing is queued for later.
    if (!m_socket || !m_open)
        return;
    m_socket->write(frame(opcode, payload, random_bytes(4)));
}

void WebSocketClient::sendTextMessage(const QString& text) {
    // No text follows our close frame. Pongs do not pass through here and may still go out.
    if (!m_closing)
        send_frame(OP_TEXT, text.toUtf8());
}

void WebSocketClient::close() {
    if (!m_socket || m_closing)
        return;
    m_closing = true;
    // Before the handshake is done there is nobody to answer a close frame, so the socket is just
    // dropped.
    if (m_open)
        send_frame(OP_CLOSE, QByteArray("\x03\xe8", 2)); // 1000, normal closure
    else
        m_socket->abort();
}

void WebSocketClient::abort() {
    if (m_socket)
        m_socket->abort();
}

void WebSocketClient::fail(QAbstractSocket::SocketError code, const QString& text) {
    if (m_failed)
        return;
    // Set before `abort`, whose `disconnected` signal would otherwise be passed on. The text is
    // stored before `error` is emitted, so a slot can read `errorString()`.
    m_failed = true;
    m_open = false;
    m_error = text;
    if (m_socket)
        m_socket->abort();
    Q_EMIT error(code);
}
