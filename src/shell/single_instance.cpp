#include "shell/single_instance.h"

#include "app/logging.h"
#include "app/platform.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSingle, "single_instance")

namespace {
constexpr int CONNECT_WAIT_MS = 500;
constexpr int WRITE_WAIT_MS = 1000;
// A hand-over is a few dozen bytes; a client that sends more without a newline is not one of ours.
constexpr qsizetype MAX_MESSAGE_BYTES = 64 * 1024;
} // namespace

SingleInstance::SingleInstance(const QString& app_id, QObject* parent)
    : QObject(parent), m_name(channel_name(app_id, platform::login_name())) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::channel_name(const QString& app_id, const QString& user) {
    QString safe;
    // One "_" for each character, also for those outside the basic plane.
    for (char32_t u : (user.isEmpty() ? QStringLiteral("user") : user).toUcs4()) {
        const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                          (u >= '0' && u <= '9') || u == '_' || u == '.' || u == '-';
        safe += keep ? QChar(static_cast<char16_t>(u)) : QLatin1Char('_');
    }
    return app_id + QLatin1Char('-') + safe;
}

bool SingleInstance::send_to_running(const QJsonObject& payload) {
    QLocalSocket socket;
    socket.connectToServer(m_name);
    if (!socket.waitForConnected(CONNECT_WAIT_MS))
        return false;
    socket.write(QJsonDocument(payload).toJson(QJsonDocument::Compact) + '\n');
    socket.flush();
    socket.waitForBytesWritten(WRITE_WAIT_MS);
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::listen() {
    m_server = std::make_unique<QLocalServer>();
    // Only this user may hand requests to the running copy.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_name)) {
        // A copy that was killed leaves its socket behind.
        QLocalServer::removeServer(m_name);
        if (!m_server->listen(m_name)) {
            qCWarning(lcSingle).noquote()
                << QStringLiteral("Каналът не се отвори: ") + m_server->errorString();
            return false;
        }
    }
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::on_connection);
    return true;
}

void SingleInstance::on_connection() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        m_buffers.insert(socket, {});
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { on_ready_read(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
        // Bytes may have arrived before the connection was taken.
        if (socket->bytesAvailable() > 0)
            on_ready_read(socket);
    }
}

void SingleInstance::on_ready_read(QLocalSocket* socket) {
    auto it = m_buffers.find(socket);
    if (it == m_buffers.end())
        return;
    it.value() += socket->readAll();
    if (!it.value().endsWith('\n') && it.value().size() <= MAX_MESSAGE_BYTES)
        return;
    // Done with this client before anyone hears of the message: a handler may run a nested
    // event loop, during which the socket goes away.
    const QByteArray bytes = it.value();
    m_buffers.erase(it);
    socket->disconnectFromServer();

    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (!bytes.endsWith('\n') || error.error != QJsonParseError::NoError || !doc.isObject()) {
        qCWarning(lcSingle) << "Неразбрано съобщение от друго пускане";
        return;
    }
    const QJsonObject payload = doc.object();
    logging::guarded([&] { Q_EMIT message(payload); });
}
