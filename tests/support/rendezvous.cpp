#include "support/rendezvous.h"

#include "support/test_support.h"

#include <QFile>

namespace testing_support {

Rendezvous::Rendezvous(const QString& binary, const QStringList& extra) : m_binary(binary) {
    const QString port_file = m_dir.filePath(QStringLiteral("port"));
    m_process.setStandardErrorFile(m_dir.filePath(QStringLiteral("log")));
    m_process.start(binary,
                    QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                QStringLiteral("--db"), m_dir.filePath(QStringLiteral("db")),
                                QStringLiteral("--port-file"), port_file,
                                QStringLiteral("--threads"), QStringLiteral("2")} +
                        extra);
    if (!m_process.waitForStarted(10000))
        return;
    // Generous: a loaded machine with sanitizers starts slowly.
    wait_for(
        [&] {
            m_port = read_text(port_file).trimmed().toInt();
            return m_port > 0 || m_process.state() != QProcess::Running;
        },
        std::chrono::seconds(30));
}

Rendezvous::~Rendezvous() {
    if (m_process.state() == QProcess::Running) {
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
    }
    m_process.waitForFinished(5000);
}

QString Rendezvous::admin(const QStringList& args, const QByteArray& input) const {
    QProcess command;
    command.start(m_binary,
                  QStringList{QStringLiteral("--db"), m_dir.filePath(QStringLiteral("db"))} + args);
    command.write(input);
    command.closeWriteChannel();
    command.waitForFinished(30000);
    return QString::fromUtf8(command.readAllStandardOutput());
}

QString Rendezvous::log() const {
    return read_text(m_dir.filePath(QStringLiteral("log")));
}

} // namespace testing_support
