/*
 * Runs a child program and exchanges lines of JSON with it. read() cuts its standard output into
 * lines and appends the objects to m_events; the process's signal and the loop in wait() both call
 * it, and the queries look only at what it has gathered. Commands go the other way through send(),
 * and quit(), kill() or the destructor ends the process.
 */
#include "session/e2e/headless_process.h"

#include "support/test_support.h"

#include <QDir>
#include <QJsonDocument>

namespace e2e {

Headless::Headless(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                   const QString& config_home) {
    // The folder must exist before the start, because standard error goes to a file inside it.
    QDir().mkpath(config_home);
    QProcessEnvironment e = env;
    e.insert(QStringLiteral("XDG_CONFIG_HOME"), config_home);
    m_process.setProcessEnvironment(e);
    m_log_path = QDir(config_home).filePath(QStringLiteral("stderr.log"));
    m_process.setStandardErrorFile(m_log_path);
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { read(); });
    m_process.start(program, args);
    m_process.waitForStarted(10000);
}

Headless::~Headless() {
    // A test that failed before quit() must not leave its process running.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void Headless::read() {
    m_partial += m_process.readAllStandardOutput();
    qsizetype at;
    // A chunk can hold several lines or end in the middle of one. With "{}\n{" the first object is
    // taken and the last brace stays in m_partial until the rest comes.
    while ((at = m_partial.indexOf('\n')) >= 0) {
        const QJsonDocument doc = QJsonDocument::fromJson(m_partial.left(at));
        m_partial.remove(0, at + 1);
        // Lines that are not JSON objects are dropped, so stray output does no harm.
        if (doc.isObject())
            m_events.push_back(doc.object());
    }
}

void Headless::send(const QJsonObject& command) {
    // Compact form has no line breaks inside, which keeps one command to one line.
    m_process.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
}

QProcessEnvironment client_env(const QString& base_url, const QString& display) {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("QUORL_BASE_URL"), base_url);
    e.insert(QStringLiteral("QUORL_VURN_STUN"), QStringLiteral(","));
    e.remove(QStringLiteral("QUORL_VURN_SUPPORT"));
    // Removed so that the child does not pick up the desktop session of whoever runs the tests.
    e.remove(QStringLiteral("WAYLAND_DISPLAY"));
    e.remove(QStringLiteral("XDG_SESSION_TYPE"));
    if (display.isEmpty()) {
        e.remove(QStringLiteral("DISPLAY"));
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    } else {
        e.insert(QStringLiteral("DISPLAY"), display);
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    }
    return e;
}

std::vector<QJsonObject> Headless::all(const QString& ev) const {
    std::vector<QJsonObject> out;
    for (const QJsonObject& e : m_events)
        if (e.value("ev").toString() == ev)
            out.push_back(e);
    return out;
}

std::optional<QJsonObject> Headless::wait(const QString& ev,
                                          const std::function<bool(const QJsonObject&)>& match,
                                          std::chrono::milliseconds timeout, size_t from) {
    std::optional<QJsonObject> found;
    testing_support::wait_for(
        [&] {
            read();
            // Each round scans again from `from`, so a report that came before the call is found
            // too. Passing events().size() as `from` accepts only new ones.
            for (size_t i = from; i < m_events.size(); ++i) {
                const QJsonObject& e = m_events[i];
                if (e.value("ev").toString() == ev && (!match || match(e))) {
                    found = e;
                    return true;
                }
            }
            // Ends the wait early once the process is gone, since nothing more will come. The
            // result then stays empty, as it does on a timeout.
            return m_process.state() != QProcess::Running;
        },
        timeout);
    return found;
}

int Headless::quit(std::chrono::milliseconds timeout) {
    if (m_killed)
        return 0;
    if (m_process.state() == QProcess::Running) {
        send({{"cmd", "quit"}});
        // End of input is a second sign to stop, after the command has been written.
        m_process.closeWriteChannel();
        testing_support::wait_for([&] { return m_process.state() == QProcess::NotRunning; },
                                  timeout);
    }
    // Picks up the last reports written just before the exit.
    read();
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
        return -1;
    }
    // A crash has no useful exit code, so it counts as -1 as well.
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

void Headless::kill() {
    m_process.kill();
    m_process.waitForFinished(5000);
    m_killed = true;
}

std::string Headless::log() const {
    const QString text = testing_support::read_text(m_log_path);
    // A sanitizer's report from its start, else the end of the log.
    const qsizetype report = text.indexOf(QStringLiteral("==ERROR: "));
    // The search text sits behind the process id in a sanitizer's first line, so the cut starts 12
    // characters earlier to include it.
    std::string out =
        (report >= 0 ? text.mid(report - 12, 30000) : text.right(20000)).toStdString();
    out += "\n--- reports ---\n";
    // Only the last 60 reports: with 100 of them the loop starts at index 40.
    const size_t first = m_events.size() > 60 ? m_events.size() - 60 : 0;
    for (size_t i = first; i < m_events.size(); ++i)
        out += QJsonDocument(m_events[i]).toJson(QJsonDocument::Compact).toStdString() + "\n";
    return out;
}

QStringList states(const Headless& process) {
    QStringList out;
    for (const QJsonObject& e : process.all(QStringLiteral("state")))
        out << e.value("state").toString();
    return out;
}

QString end_reason(const Headless& process) {
    const std::vector<QJsonObject> ended = process.all(QStringLiteral("ended"));
    return ended.empty() ? QString() : ended.front().value("reason").toString();
}

} // namespace e2e
