/*
 * Runs the quick-support mode by wiring the device, the session registry, the background join and
 * the windows together with signals. When the device is ready its code goes to the window, and a
 * token found at start is joined. An incoming session is hooked up, may ask for approval through a
 * dialog whose result goes back to it, and on becoming active brings up the bar and the file list.
 * quit() starts a deadline and asks the program to stop; whichever comes first reaches _finish(),
 * whose signal lets run() leave the event loop.
 */
#include "support/support_app.h"

#include "app/aio.h"
#include "app/appenv.h"
#include "app/i18n.h"
#include "app/logging.h"
#include "app/workers.h"
#include "service/api.h"
#include "service/device.h"
#include "session/session.h"
#include "shell/single_instance.h"
#include "shell/termination.h"
#include "ui/files/host_files.h"
#include "ui/files/shared.h"
#include "ui/models/codes.h"
#include "ui/support/control_bar.h"
#include "ui/support/support_approval.h"
#include "ui/support/support_window.h"

#include <QApplication>

namespace support {

namespace {

// The flag is set before Program is built, so support mode holds from its construction on,
// whatever the caller passed.
shell::ProgramOptions in_support_mode(shell::ProgramOptions options) {
    options.sessions.support_mode = true;
    return options;
}

} // namespace

SupportApp::SupportApp(shell::ProgramOptions options, SupportTiming timing)
    : m_timing(timing),
      m_program(std::make_unique<shell::Program>(in_support_mode(std::move(options)))),
      m_window(std::make_unique<SupportWindow>()), m_bar(std::make_unique<ControlBar>()) {
    connect(m_bar.get(), &ControlBar::stop_requested, this, &SupportApp::stop_all);
    connect(m_bar.get(), &ControlBar::files_requested, this, &SupportApp::show_files);
    connect(m_window.get(), &SupportWindow::join_requested, this, &SupportApp::join);
    connect(m_window.get(), &SupportWindow::folder_requested, this,
            [](const QString& path) { ui_files::open_folder(path); });
    connect(m_window.get(), &SupportWindow::quit_requested, this, &SupportApp::quit);

    m_token = appenv::support_token();

    Device& device = m_program->device();
    connect(&device, &Device::ready, this, &SupportApp::_ready);
    connect(&device, &Device::changed, this, &SupportApp::_changed);
    connect(&device, &Device::error, m_window.get(), &SupportWindow::set_status);
    Sessions& sessions = m_program->sessions();
    connect(&sessions, &Sessions::incoming, this, &SupportApp::_incoming);
    connect(&sessions, &Sessions::finished, this,
            [this](SessionBase* session, const QString&) { _finished(session); });
    // What reads the sessions goes before they do.
    connect(m_program.get(), &shell::Program::releasing, this, &SupportApp::_close_windows);

    if (!m_token.isEmpty())
        m_window->set_found_token(m_token);

    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &SupportApp::_finish);

    // Started after the connections above are made and m_token is read, so the first ready signal
    // meets a listener and _ready() has the token to join with.
    m_program->start();
    m_window->show();
}

SupportApp::~SupportApp() {
    // Runs before the members are destroyed, while m_program still exists. If the releasing signal
    // came first, this call finds a null pointer and an empty map.
    _close_windows();
}

void SupportApp::_close_windows() {
    m_host_files.reset();
    // Deleting an open QDialog does not emit finished(), so the handler set in _ask() neither
    // erases from the map during this loop nor answers the session. A dialog that already deleted
    // itself is a null QPointer, and deleting null does nothing.
    for (auto& [id, dialog] : m_approvals)
        delete dialog.data();
    m_approvals.clear();
}

SupportApproval* SupportApp::approval(qint64 session_id) const {
    const auto it = m_approvals.find(session_id);
    return it == m_approvals.end() ? nullptr : it->second.data();
}

void SupportApp::show_window() {
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void SupportApp::_ready() {
    const QString code = m_program->device().code();
    qCInfo(lcMain).noquote() << QStringLiteral("Временният код: ") + code;
    m_window->set_code(code);
    m_window->set_status(i18n::tr("Готово — чака служителя. Кажете кода, ако той ви го поиска."));
    // A device that had to register again brings a new code, and the invitation is joined
    // with it unless one already came back.
    if (!m_token.isEmpty() && (!m_invite || m_invite->isEmpty()))
        join(m_token);
}

void SupportApp::_changed() {
    if (m_program->device().offline())
        m_window->set_status(i18n::tr("Няма връзка с Quorl — проверете интернета."));
}

void SupportApp::join(const QString& token) {
    // One join at a time. Both callbacks clear m_joining, so a failed attempt may be repeated,
    // while a call during a running join is dropped.
    if (m_joining || m_quitting)
        return;
    m_joining = true;
    qCInfo(lcMain).noquote() << QStringLiteral("Покана: присъединяване");
    Api* api = &m_program->api();
    // The background call may outlast the controller, so both callbacks test this pointer before
    // they touch anything.
    QPointer<SupportApp> self(this);
    workers::run_async([api, token] { return api->support_join(token); },
                       [self](QJsonObject invite) {
                           if (!self || self->m_quitting)
                               return;
                           self->m_joining = false;
                           self->m_invite = invite;
                           self->m_window->set_invite(invite);
                           self->m_program->device().hurry(self->m_timing.hurry_s);
                       },
                       [self](std::exception_ptr error) {
                           if (!self || self->m_quitting)
                               return;
                           self->m_joining = false;
                           QString text = i18n::tr("Поканата не се намери.");
                           // Thrown again to regain the type: an ApiError brings its own text,
                           // anything else keeps the general line above. If no invitation is held,
                           // the next _ready() tries the found token again.
                           try {
                               std::rethrow_exception(error);
                           } catch (const ApiError& e) {
                               text = e.text();
                           } catch (...) {
                           }
                           qCInfo(lcMain).noquote() << QStringLiteral("Покана: ") + text;
                           self->m_window->set_invite(std::nullopt, text);
                       });
}

void SupportApp::_incoming(HostSession* session) {
    // The registry tells before the session starts, so its first question is never missed.
    QPointer<HostSession> s(session);
    connect(session, &HostSession::ask_approval, this, [this, s](const QJsonObject& peer) {
        if (s)
            _ask(s, peer);
    });
    connect(session, &SessionBase::state_changed, this, [this, s] {
        if (s)
            _state(s);
    });
}

void SupportApp::_ask(HostSession* session, const QJsonObject& peer) {
    const qint64 id = session->id();
    auto* dialog =
        new SupportApproval(peer, m_timing.approval_s, nullptr, m_timing.approval_step_ms);
    // Closing deletes the dialog through deleteLater(), so the finished handler below can still
    // read its choice and remaining time. A hang-up rejects the dialog and so takes the same path
    // as a refusal.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    m_approvals[id] = dialog;
    QPointer<HostSession> s(session);
    connect(dialog, &QDialog::finished, this, [this, id, dialog, s](int result) {
        m_approvals.erase(id);
        shell::answer(s, result == QDialog::Accepted, dialog->choice(), dialog->left());
    });
    // The staff member hung up first: the question goes with the session.
    connect(session, &SessionBase::ended, dialog, &QDialog::reject);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

// Active builds the file list for this session and replaces one left by an earlier session. Ended
// does not reset it, so show_files() can still open the list after the connection is over.
void SupportApp::_state(HostSession* session) {
    if (session->state() == SessionState::Active) {
        QPointer<SupportApp> self(this);
        m_host_files = std::make_unique<HostFiles>(
            session, session->viewer_name(), [self](const QString& text, const QString& path) {
                if (self)
                    self->_file_notice(text, path);
            });
        connect(session, &SessionBase::files_available, m_bar.get(), &ControlBar::set_files);
        m_bar->set_files(session->files_ready());
        m_bar->show_for(session->viewer_name(), session->control());
        m_window->set_status(i18n::tr("{name} е свързан.", {{"name", session->viewer_name()}}));
    } else if (session->state() == SessionState::Ended) {
        m_bar->set_files(false);
        m_bar->hide_bar();
    }
}

void SupportApp::_finished(SessionBase* session) {
    // Another session may still be open, so the bar goes only when the registry is no longer busy.
    // The status changes only for a host session that has a start time.
    if (!m_program->sessions().busy())
        m_bar->hide_bar();
    if (auto* host = qobject_cast<HostSession*>(session); host && host->started_at() > 0)
        m_window->set_status(i18n::tr("Връзката с {name} приключи. Можете да затворите програмата.",
                                      {{"name", host->viewer_name()}}));
}

void SupportApp::_file_notice(const QString& text, const QString& path) {
    m_window->set_status(text);
    m_window->show();
    m_window->raise();
    m_received = path;
    m_window->set_received(path);
}

void SupportApp::show_files() {
    if (m_host_files)
        m_host_files->show();
}

void SupportApp::stop_all() {
    qCInfo(lcMain).noquote() << QStringLiteral("Спри: край на връзките; кодът остава");
    m_program->sessions().end_all();
    m_bar->hide_bar();
}

void SupportApp::quit() {
    if (m_quitting)
        return;
    // Set first: from here on join() refuses, and the callbacks of a join under way return without
    // touching the windows.
    m_quitting = true;
    qCInfo(lcMain).noquote() << QStringLiteral("Край на бързата помощ");
    m_bar->hide_bar();
    m_window->hide();
    // Started before the close call and the program's quit, so a service that does not answer
    // holds the end up for about 4000 ms with the default timing.
    m_deadline.start(m_timing.quit_deadline_ms);
    Api& api = m_program->api();
    if (!api.device_token().isEmpty()) {
        Api* client = &api;
        workers::run_async([client] { client->support_close(); }, {},
                           [](std::exception_ptr error) {
                               qCInfo(lcMain).noquote()
                                   << QStringLiteral("support close: %1").arg(error_text(error));
                           });
    }
    // The sessions end now; the program waits for their goodbyes and for the close call (as for
    // every call still in flight) before its network loop stops.
    QPointer<SupportApp> self(this);
    m_program->quit([self] {
        if (self)
            self->_finish();
    });
}

void SupportApp::_finish() {
    // The deadline and the program's callback may both arrive, in either order; the first one
    // passes, so finished() is emitted once.
    if (m_gone)
        return;
    m_gone = true;
    m_deadline.stop();
    if (!m_program->stopped()) {
        // The service holds the end up: the loop stops anyway; calls still blocked are left.
        qCInfo(lcMain).noquote() << QStringLiteral("Краят не дочака услугата");
        aio::stop();
    }
    Q_EMIT finished();
}

int run(QApplication& application, SingleInstance& single) {
    // Otherwise Qt could end the loop when quit() hides the last window, before the sessions and
    // the close call are through.
    application.setQuitOnLastWindowClosed(false);
    SupportApp app;
    QObject::connect(&single, &SingleInstance::message, &app, &SupportApp::show_window);
    shell::on_termination(&app, [&app] { app.quit(); });
    // Queued, so _finish() and its callers return before the loop is told to stop. It also covers
    // a quit that completes before exec(): the event waits in the queue, where a direct
    // QApplication::quit() would have no effect.
    QObject::connect(&app, &SupportApp::finished, &application, &QApplication::quit,
                     Qt::QueuedConnection);
    return application.exec();
}

} // namespace support
