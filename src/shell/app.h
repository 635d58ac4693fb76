#pragma once
// The controller of the normal program, created once by the start-up on the GUI thread. It owns
// the program's parts (through Program), the tray icon and the windows, turns the windows'
// requests into actions, asks this computer's user about incoming connections and the viewer's
// user for passwords, tells of events in the tray, and runs the orderly quit.

#include "session/session.h"
#include "shell/program.h"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <map>
#include <memory>
#include <vector>

namespace viewer {
class ViewerWindow;
}
namespace release {
class UpdateInstaller;
}
class AboutDialog;
class HostFiles;
class IncomingDialog;
class MainWindow;
class QAction;
class QApplication;
class QMenu;
class QSystemTrayIcon;

class App : public QObject {
    Q_OBJECT
public:
    explicit App(QApplication& application, shell::ProgramOptions options = {});
    ~App() override;

    shell::Program& program() const { return *m_program; }
    MainWindow& main_window() const { return *m_main; }
    // Absent where the desktop has no system tray.
    QSystemTrayIcon* tray() const { return m_tray.get(); }
    // The host-side file window's owner of the current incoming session, absent before one.
    HostFiles* host_files() const { return m_host_files.get(); }
    // The viewer windows that are open, oldest first.
    QList<viewer::ViewerWindow*> viewer_windows() const;
    // The approval dialog of that session while it is open.
    IncomingDialog* approval(qint64 session_id) const;

    void show_main();
    void copy_code();
    void about();
    void open_settings();
    void set_password();
    void toggle_autostart(bool on);
    void login();
    void logout();
    void connect_to(const QString& code);
    void show_host_files();
    // Called by the start-up just before the event loop runs.
    void create_update_installer();
    // Absent until the start-up asked for it.
    release::UpdateInstaller* update_installer() const { return m_updates.get(); }
    // Ends every session, lets the goodbyes leave, stops the network loop, quits the GUI loop.
    void quit();

Q_SIGNALS:
    // This device has its code; a dial requested on the command line may start.
    void device_ready();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _build_tray();
    void _notify(const QString& text, bool busy, int ms, const QString& title = {});
    void _update_tray();
    void _update_tooltip();
    void _incoming(HostSession* session);
    void _approval(HostSession* session, const QJsonObject& who);
    void _host_state(HostSession* session, SessionState state);
    void _outgoing(ViewerSession* session);
    void _finished(SessionBase* session, const QString& reason);
    void _password_prompt(ViewerSession* session, viewer::ViewerWindow* window);
    void _viewer_ended(ViewerSession* session, viewer::ViewerWindow* window, const QString& reason);
    void _notification_clicked();
    void _close_windows();
    void _check_for_update();
    QWidget* _parent() const;
    template <class Dialog> bool _still_there(const QPointer<Dialog>& dialog) const;

    QApplication& m_application;
    std::unique_ptr<shell::Program> m_program;
    QIcon m_idle;
    QIcon m_busy;
    std::unique_ptr<MainWindow> m_main;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::unique_ptr<QMenu> m_menu;
    QAction* m_files_action = nullptr;
    QAction* m_autostart_action = nullptr;
    std::map<qint64, QPointer<IncomingDialog>> m_approvals;
    QPointer<AboutDialog> m_about;
    std::unique_ptr<HostFiles> m_host_files;
    // One a dialled session; a window stays open after its session ended, until it is closed.
    std::vector<QPointer<viewer::ViewerWindow>> m_viewers;
    QString m_notice_path;
    std::unique_ptr<release::UpdateInstaller> m_updates;
    QTimer m_update_check;
};
