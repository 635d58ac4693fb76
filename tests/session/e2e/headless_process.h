#pragma once
// One vurn-headless process driven by a test: its JSON-line reports collected as they come, its
// commands written to its standard input, its log kept for failures.

#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace e2e {

class Headless {
public:
    // `config_home`: the process's own settings, data folder and fallback secrets.
    Headless(const QString& program, const QStringList& args, const QProcessEnvironment& env,
             const QString& config_home);
    ~Headless();
    Headless(const Headless&) = delete;
    Headless& operator=(const Headless&) = delete;

    bool running() const { return m_process.state() == QProcess::Running; }
    void send(const QJsonObject& command);
    // Every report so far, oldest first.
    const std::vector<QJsonObject>& events() const { return m_events; }
    // Reports with this "ev".
    std::vector<QJsonObject> all(const QString& ev) const;
    // The first report from index `from` on with this "ev" that satisfies `match`, waiting up to
    // `timeout` for it.
    std::optional<QJsonObject> wait(const QString& ev,
                                    const std::function<bool(const QJsonObject&)>& match = {},
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                    size_t from = 0);
    // Sends "quit" and waits for the exit; the exit code, or -1 when it had to be killed (0 after
    // kill()).
    int quit(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Ends the process at once, as a crash or a pulled plug would.
    void kill();
    // What the process wrote on standard error, and the reports, for a failure message.
    std::string log() const;

private:
    void read();

    QProcess m_process;
    QString m_log_path;
    QByteArray m_partial;
    std::vector<QJsonObject> m_events;
    bool m_killed = false;
};

// The environment of a program under test: the given rendezvous service, no STUN, no
// quick-support mode, X11 only; on `display` with the xcb platform, or without any display
// (offscreen) when it is empty.
QProcessEnvironment client_env(const QString& base_url, const QString& display);

// The "state" reports' states in order.
QStringList states(const Headless& process);
// The reason of the first "ended" report, or empty.
QString end_reason(const Headless& process);

} // namespace e2e
