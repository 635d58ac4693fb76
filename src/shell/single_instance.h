#pragma once
// One running copy per user and mode: a later start hands its request over a per-user local
// socket to the copy that already runs. Lives on the GUI thread.

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLocalSocket;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(const QString& app_id, QObject* parent = nullptr);
    ~SingleInstance() override;

    // The local channel of `app_id` for `user`: "app_id-user", characters outside A-Z, a-z, 0-9,
    // "_", "." and "-" replaced by "_"; an empty user is "user".
    static QString channel_name(const QString& app_id, const QString& user);

    const QString& name() const { return m_name; }

    // True when another copy listens and was sent `payload` as one JSON line.
    bool send_to_running(const QJsonObject& payload);
    // Opens the channel, taking over one a crashed copy left behind; true on success.
    bool listen();

Q_SIGNALS:
    // One complete hand-over from a later start.
    void message(const QJsonObject& payload);

private:
    void on_connection();
    void on_ready_read(QLocalSocket* socket);

    QString m_name;
    std::unique_ptr<QLocalServer> m_server;
    QHash<QLocalSocket*, QByteArray> m_buffers;
};
