#pragma once
// The quick-support controller: a temporary code of kind "support" for this run only, the
// invitation that names the staff member, a question for every incoming connection and file,
// the red bar while someone is connected, and a quit that closes the code on the service. It
// owns the program's parts (through Program) and the quick-support windows. GUI thread.

#include "shell/program.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <map>
#include <memory>
#include <optional>

class ControlBar;
class HostFiles;
class HostSession;
class QApplication;
class SessionBase;
class SingleInstance;
class SupportApproval;
class SupportWindow;

namespace support {

struct SupportTiming {
    int quit_deadline_ms = 4000; // QUIT_DEADLINE_MS: the end does not wait longer for the service
    int hurry_s = 120;           // fast polling after a join, so the staff member's call shows
    int approval_s = 60;         // the question's countdown
    int approval_step_ms = 1000;
};

class SupportApp : public QObject {
    Q_OBJECT
public:
    // Builds the parts and the windows, starts the network thread and the device (a new code)
    // and shows the window. `options` tune the parts, `timing` this controller.
    explicit SupportApp(shell::ProgramOptions options = {}, SupportTiming timing = {});
    ~SupportApp() override;

    shell::Program& program() const { return *m_program; }
    SupportWindow& window() const { return *m_window; }
    ControlBar& bar() const { return *m_bar; }
    // The token found at start, or empty.
    const QString& token() const { return m_token; }
    // The invitation the service returned for the join, absent until then.
    const std::optional<QJsonObject>& invite() const { return m_invite; }
    // The open question of that session, if any.
    SupportApproval* approval(qint64 session_id) const;
    HostFiles* host_files() const { return m_host_files.get(); }

    // Joins the invitation with this token on a background call.
    void join(const QString& token);
    void show_files();
    // Ends every open session; the code stays for the next call.
    void stop_all();
    // Hides the bar, ends the sessions, closes the code on the service and ends; runs once.
    void quit();
    // Shows and raises the window (a later start of quick support asks for it).
    void show_window();

Q_SIGNALS:
    // The end is over: the event loop may stop.
    void finished();

private:
    void _ready();
    void _changed();
    void _incoming(HostSession* session);
    void _ask(HostSession* session, const QJsonObject& peer);
    void _state(HostSession* session);
    void _finished(SessionBase* session);
    void _file_notice(const QString& text, const QString& path);
    void _finish();
    void _close_windows();

    SupportTiming m_timing;
    std::unique_ptr<shell::Program> m_program;
    std::unique_ptr<SupportWindow> m_window;
    std::unique_ptr<ControlBar> m_bar;
    std::unique_ptr<HostFiles> m_host_files;
    std::map<qint64, QPointer<SupportApproval>> m_approvals;
    QString m_received;
    QString m_token;
    std::optional<QJsonObject> m_invite;
    bool m_joining = false;
    bool m_quitting = false;
    bool m_gone = false;
    QTimer m_deadline;
};

// Quick-support mode's part of the start-up: the controller on `application`, the window raised
// when a later start hands over, the system's request to end running the quit; the event loop's
// exit code.
int run(QApplication& application, SingleInstance& single);

} // namespace support
