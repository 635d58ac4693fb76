#pragma once
// A WebSocket client (RFC 6455) over Qt's TCP and TLS sockets, for the platforms where Qt
// WebSockets is not built. It offers the part of QWebSocket's face that the push channel uses:
// open, text messages both ways, answers to pings, the close handshake and the same signals.
// Lives on the thread that created it.

#include <QAbstractSocket>
#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QString>

#include <memory>

class QTcpSocket;

class WebSocketClient : public QObject {
    Q_OBJECT
public:
    // Largest message accepted; a longer one ends the connection.
    static constexpr qint64 MAX_MESSAGE = 16 * 1024 * 1024;

    explicit WebSocketClient(QObject* parent = nullptr);
    ~WebSocketClient() override;

    // ws:// or wss:// with the request's headers added to the opening handshake.
    void open(const QNetworkRequest& request);
    void sendTextMessage(const QString& text);
    // Sends a close frame and ends the connection once the other side answers.
    void close();
    // Drops the connection at once.
    void abort();
    QString errorString() const { return m_error; }

    // One whole client frame: `opcode`, `payload` masked with `mask` (four bytes). Public for
    // tests.
    static QByteArray frame(int opcode, const QByteArray& payload, const QByteArray& mask);
    // The Sec-WebSocket-Accept value a server must answer to `key`.
    static QByteArray accept_for(const QByteArray& key);

Q_SIGNALS:
    void connected();
    void disconnected();
    void textMessageReceived(const QString& text);
    void error(QAbstractSocket::SocketError code);

private:
    void on_transport_ready();
    void on_read();
    bool read_handshake();
    bool read_frames();
    void send_frame(int opcode, const QByteArray& payload);
    void fail(QAbstractSocket::SocketError code, const QString& text);

    std::unique_ptr<QTcpSocket> m_socket;
    QNetworkRequest m_request;
    QByteArray m_key;
    QByteArray m_buffer;
    QByteArray m_message; // the text message being assembled from fragments
    bool m_in_text = false;
    bool m_open = false;
    bool m_closing = false;
    bool m_failed = false;
    QString m_error;
};
