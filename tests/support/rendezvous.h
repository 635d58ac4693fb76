#pragma once
// A real vurn-rendezvous for client tests: its own process on a free loopback port with a fresh
// database, stopped with the object.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace testing_support {

class Rendezvous {
public:
    // `binary`: the service program; `extra`: further options; `runner`: what starts it (as
    // "ip netns exec NAME"), empty to start it directly; `listen_host`: the address it binds.
    explicit Rendezvous(const QString& binary, const QStringList& extra = {},
                        const QStringList& runner = {},
                        const QString& listen_host = QStringLiteral("127.0.0.1"));
    ~Rendezvous();

    bool running() const { return m_port > 0 && m_process.state() == QProcess::Running; }
    int port() const { return m_port; }
    // The service's process, for a test that stops or freezes it.
    qint64 pid() const { return m_process.processId(); }
    QString base_url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    // An administration command on the same database; its standard output.
    QString admin(const QStringList& args, const QByteArray& input = {}) const;
    QString log() const;

    // Ends the service as its operator would (SIGTERM); the port and the database stay.
    void stop();
    // Starts it again on the same port; `forget`: with a fresh database, as a service that lost
    // every device. False when it did not come up.
    bool restart(bool forget = false);

private:
    void launch(const QString& listen);

    QString m_binary;
    QStringList m_extra;
    QStringList m_runner;
    QString m_listen_host;
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
};

} // namespace testing_support
