/*
 * Runs the service as a child process and learns its port from a file it is told to write. The
 * first launch asks for port 0, a restart for the port found before, and the database in the
 * temporary folder carries over unless the restart forgets it. A failed launch throws nothing: it
 * shows as port 0 or a process that is not running.
 */
#include "support/rendezvous.h"

#include "support/test_support.h"

#include <QFile>

namespace testing_support {

Rendezvous::Rendezvous(const QString& binary, const QStringList& extra, const QStringList& runner,
                       const QString& listen_host)
    : m_binary(binary), m_extra(extra), m_runner(runner), m_listen_host(listen_host) {
    launch(m_listen_host + QStringLiteral(":0"));
}

Rendezvous::~Rendezvous() {
    stop();
}

void Rendezvous::launch(const QString& listen) {
    const QString port_file = m_dir.filePath(QStringLiteral("port"));
    // A file left by the previous run would be taken for the new run's answer.
    QFile::remove(port_file);
    m_port = 0;
    // Appended, so the log of every run is kept for a failure.
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(m_dir.filePath(QStringLiteral("log")), QIODevice::Append);
    QStringList line = m_runner;
    line << m_binary << QStringLiteral("--listen") << listen << QStringLiteral("--db")
         << m_dir.filePath(QStringLiteral("db")) << QStringLiteral("--port-file") << port_file
         << QStringLiteral("--threads") << QStringLiteral("2") << m_extra;
    // With a runner, its first word is the program and the service binary becomes an argument;
    // without one, the binary comes first.
    const QString program = line.takeFirst();
    m_process.start(program, line);
    if (!m_process.waitForStarted(10000))
        return;
    // Generous: a loaded machine with sanitizers starts slowly.
    wait_for(
        [&] {
            // A missing or empty file converts to 0, so polling goes on; a process that exits
            // early ends the wait.
            m_port = read_text(port_file).trimmed().toInt();
            return m_port > 0 || m_process.state() != QProcess::Running;
        },
        std::chrono::seconds(30));
}

void Rendezvous::stop() {
    if (m_process.state() == QProcess::Running) {
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
    }
    m_process.waitForFinished(5000);
}

bool Rendezvous::restart(bool forget) {
    // Kept aside because launch() resets m_port to 0.
    const int port = m_port;
    stop();
    if (forget)
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            QFile::remove(m_dir.filePath(QStringLiteral("db") + QLatin1String(suffix)));
    // The port was just freed; the service sets SO_REUSEADDR, so it binds again at once.
    launch(QStringLiteral("%1:%2").arg(m_listen_host).arg(port));
    return running() && m_port == port;
}

QString Rendezvous::admin(const QStringList& args, const QByteArray& input) const {
    QProcess command;
    command.start(m_binary,
                  QStringList{QStringLiteral("--db"), m_dir.filePath(QStringLiteral("db"))} + args);
    command.write(input);
    // End of input lets a command that reads all of its standard input finish.
    command.closeWriteChannel();
    command.waitForFinished(30000);
    return QString::fromUtf8(command.readAllStandardOutput());
}

QString Rendezvous::log() const {
    return read_text(m_dir.filePath(QStringLiteral("log")));
}

} // namespace testing_support
