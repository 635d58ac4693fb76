/*
 * Joins the program's parts to what the user sees: main window, tray, dialogs, viewer windows and
 * notices. Requests from the window and the menu are checked here and passed to the device,
 * account or sessions, whose signals come back here to open windows, ask questions and recolour
 * the tray icon. Modal dialogs run their own event loop, so what follows them first checks that
 * the program is still there. When the program releases its parts, the windows reading them are
 * closed first.
 */
#include "shell/app.h"

#include "app/appenv.h"
#include "app/autostart.h"
#include "app/i18n.h"
#include "app/logging.h"
#include "app/workers.h"
#include "release/installer.h"
#include "release/offer.h"
#include "service/account.h"
#include "service/api.h"
#include "service/device.h"
#include "session/passwords.h"
#include "ui/about_dialog.h"
#include "ui/dialogs.h"
#include "ui/files/host_files.h"
#include "ui/files/incoming_file.h"
#include "ui/files/shared.h"
#include "ui/files/transfer_list.h"
#include "ui/icons.h"
#include "ui/login_dialog.h"
#include "ui/main_window.h"
#include "ui/models/codes.h"
#include "ui/settings_dialog.h"
#include "ui/theme.h"
#include "ui/viewer/reasons.h"
#include "ui/viewer/viewer_window.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QMenu>
#include <QSignalBlocker>
#include <QSystemTrayIcon>
#include <QTimer>

namespace {

QIcon menu_glyph(const char* name) {
    return icons::glyph(QString::fromLatin1(name), theme::token(QStringLiteral("glyph")));
}

} // namespace

App::App(QApplication& application, shell::ProgramOptions options)
    : m_application(application), m_program(std::make_unique<shell::Program>(std::move(options))),
      m_idle(icons::app_icon(false)), m_busy(icons::app_icon(true)) {
    Device& device = m_program->device();
    Account& account = m_program->account();
    Sessions& sessions = m_program->sessions();

    // Whether m_tray exists afterwards decides how closing the main window behaves and whether
    // notices are shown or only logged.
    _build_tray();

    m_main = std::make_unique<MainWindow>(device, account, sessions);
    m_main->installEventFilter(this);
    connect(m_main.get(), &MainWindow::connect_requested, this, &App::connect_to);
    connect(m_main.get(), &MainWindow::login_requested, this, &App::login);
    connect(m_main.get(), &MainWindow::logout_requested, this, &App::logout);
    connect(m_main.get(), &MainWindow::settings_requested, this, &App::open_settings);
    connect(m_main.get(), &MainWindow::password_requested, this, &App::set_password);
    connect(m_main.get(), &MainWindow::about_requested, this, &App::about);
    const auto show_error = [this](const ApiError& e) { m_main->show_error(e.text()); };
    connect(m_main.get(), &MainWindow::add_contact_requested, this,
            [&account, show_error](const QString& code, const QString& name) {
                account.add_contact(code, name, show_error);
            });
    connect(m_main.get(), &MainWindow::rename_contact_requested, this,
            [&account, show_error](qint64 id, const QString& name) {
                account.rename_contact(id, name, show_error);
            });
    connect(m_main.get(), &MainWindow::remove_contact_requested, this,
            [&account, show_error](qint64 id) { account.remove_contact(id, show_error); });

    connect(&sessions, &Sessions::incoming, this, &App::_incoming);
    connect(&sessions, &Sessions::outgoing, this, &App::_outgoing);
    connect(&sessions, &Sessions::finished, this, &App::_finished);
    connect(&device, &Device::error, this,
            [](const QString& text) { qCWarning(lcMain).noquote() << "device: " + text; });
    connect(m_program.get(), &shell::Program::ready, this, [this] {
        _update_tooltip();
        Q_EMIT device_ready();
    });

    // The windows read the parts; they go before the parts do.
    connect(m_program.get(), &shell::Program::releasing, this, &App::_close_windows);
    // Comes last, so that a signal raised during the start finds its handler connected.
    m_program->start();
}

// Can run twice, on the releasing signal and again from the destructor, so each step has to bear
// repeating: lists are cleared, owners reset and borrowed pointers set to null.
void App::_close_windows() {
    m_host_files.reset();
    // A window the user closed has already deleted itself and left a null entry, and deleting null
    // does nothing.
    for (const QPointer<viewer::ViewerWindow>& w : m_viewers)
        delete w.data();
    m_viewers.clear();
    for (auto& [id, dialog] : m_approvals)
        delete dialog;
    m_approvals.clear();
    delete m_about;
    // Taken off first, so that events sent while the window is being destroyed no longer reach
    // eventFilter().
    if (m_main)
        m_main->removeEventFilter(this);
    m_main.reset();
    // The tray does not own its context menu, so it goes before the menu it points to.
    m_tray.reset();
    m_menu.reset();
    // Both actions belong to the menu and died with it. Null is what the tests in the other
    // methods look for.
    m_files_action = nullptr;
    m_autostart_action = nullptr;
}

App::~App() {
    _close_windows();
}

void App::_build_tray() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // Without a tray the window is the program: it stays reachable, and closing it quits.
        qCWarning(lcMain).noquote()
            << QStringLiteral("Няма системна лента: главният прозорец остава на екрана, а "
                              "затварянето му спира програмата.");
        return;
    }
    m_tray = std::make_unique<QSystemTrayIcon>(m_idle);
    m_tray->setToolTip(appenv::APP_NAME + QLatin1Char(' ') + appenv::APP_VERSION);
    m_menu = std::make_unique<QMenu>();
    m_menu->addAction(m_idle, i18n::tr("Отвори {app}", {{"app", appenv::APP_NAME}}), this,
                      &App::show_main);
    m_files_action = m_menu->addAction(menu_glyph("file_up"), i18n::tr("Файлове с гледащия…"), this,
                                       &App::show_host_files);
    // Hidden until _host_state() sees an active host session whose files are ready.
    m_files_action->setVisible(false);
    m_menu->addAction(menu_glyph("copy"), i18n::tr("Копирай кода"), this, &App::copy_code);
    m_menu->addSeparator();
    m_autostart_action = m_menu->addAction(menu_glyph("start"), i18n::tr("Пускай със системата"));
    m_autostart_action->setCheckable(true);
    // Set before toggled is connected, so reading the current setting does not write it back.
    m_autostart_action->setChecked(autostart::is_enabled());
    connect(m_autostart_action, &QAction::toggled, this, &App::toggle_autostart);
    m_menu->addAction(menu_glyph("key"), i18n::tr("Парола за достъп без одобрение…"), this,
                      &App::set_password);
    m_menu->addAction(menu_glyph("settings"), i18n::tr("Настройки…"), this, &App::open_settings);
    m_menu->addAction(menu_glyph("info"), i18n::tr("За програмата"), this, &App::about);
    m_menu->addSeparator();
    m_menu->addAction(menu_glyph("quit"), i18n::tr("Изход"), this, &App::quit);
    m_tray->setContextMenu(m_menu.get());
    // A single and a double click both open the window. Other reasons, such as a right click for
    // the menu, are left alone.
    connect(m_tray.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    show_main();
            });
    connect(m_tray.get(), &QSystemTrayIcon::messageClicked, this, &App::_notification_clicked);
    m_tray->show();
}

// Without a tray, closing the main window ends the program. The event is not swallowed, so the
// window still handles its own close; with a tray nothing is added.
bool App::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_main.get() && event->type() == QEvent::Close && !m_tray)
        quit();
    return QObject::eventFilter(watched, event);
}

// The parent for modal dialogs: the main window only while it is visible. With the window hidden,
// a dialog opened from the tray stands on its own.
QWidget* App::_parent() const {
    return m_main && m_main->isVisible() ? m_main.get() : nullptr;
}

// Null for an unknown id and also for a dialog that has already been deleted.
IncomingDialog* App::approval(qint64 session_id) const {
    const auto it = m_approvals.find(session_id);
    return it == m_approvals.end() ? nullptr : it->second.data();
}

// The text is logged even where there is no tray to show it. `busy` only picks the icon of this
// notice; the tray icon itself is set by _update_tray().
void App::_notify(const QString& text, bool busy, int ms, const QString& title) {
    qCInfo(lcMain).noquote() << QStringLiteral("Известие: ") + text;
    if (m_tray)
        m_tray->showMessage(title.isEmpty() ? appenv::APP_NAME : title, text,
                            busy ? m_busy : m_idle, ms);
}

// Asks the sessions anew each time, so callers need not say what changed. Any active session,
// viewing or hosting, counts as busy.
void App::_update_tray() {
    if (m_tray)
        m_tray->setIcon(m_program->sessions().busy() ? m_busy : m_idle);
}

void App::_update_tooltip() {
    const QString code = m_program->device().code();
    qCInfo(lcMain).noquote() << QStringLiteral("Кодът на този компютър: ") + code;
    if (m_tray)
        m_tray->setToolTip(appenv::APP_NAME + QLatin1Char(' ') + appenv::APP_VERSION +
                           QStringLiteral(" · ") + models::pretty(code));
}

// show() alone would not bring forward a window that is already open behind others, so it is also
// raised and given the focus.
void App::show_main() {
    if (!m_main)
        return;
    m_main->show();
    m_main->raise();
    m_main->activateWindow();
}

void App::copy_code() {
    const QString code = m_program->device().code();
    if (code.isEmpty())
        return;
    QApplication::clipboard()->setText(code);
    _notify(i18n::tr("Кодът {code} е копиран.", {{"code", models::pretty(code)}}), false, 2500);
}

void App::about() {
    if (!m_about)
        m_about = new AboutDialog();
    m_about->present();
}

// A modal dialog runs its own loop; the program may end inside it (the system asks it to, or the
// tray's Quit), which takes the main window and with it a dialog parented to it. So the dialog
// lives on the heap, and what follows its loop runs only while both the dialog and the program
// are still there.
template <class Dialog> bool App::_still_there(const QPointer<Dialog>& dialog) const {
    return dialog && !m_program->quitting() && m_main;
}

void App::open_settings() {
    if (m_program->quitting())
        return;
    QPointer<SettingsDialog> dialog = new SettingsDialog(m_program->device(), _parent());
    // The name can arrive while the dialog's loop is still running and the program has begun to
    // quit, so that is checked again here.
    connect(dialog, &SettingsDialog::rename_requested, this, [this](const QString& name) {
        if (!m_program->quitting())
            m_program->device().rename(name);
    });
    dialog->exec();
    // Asked before the delete, which empties the pointer and would make the answer false every
    // time.
    const bool still = _still_there(dialog);
    delete dialog;
    if (!still)
        return;
    if (m_autostart_action) {
        // The setting is read again after the dialog. Without the blocker setChecked() would emit
        // toggled, and toggle_autostart() would write the same setting once more.
        const QSignalBlocker quiet(m_autostart_action);
        m_autostart_action->setChecked(autostart::is_enabled());
    }
    m_main->refresh();
}

void App::set_password() {
    if (m_program->quitting())
        return;
    QPointer<SetPasswordDialog> dialog = new SetPasswordDialog(Unattended::enabled(), _parent());
    // exec() stands first, so _still_there() is asked after the loop and not before it.
    const bool accepted = dialog->exec() == QDialog::Accepted && _still_there(dialog);
    // The fields are copied while the dialog exists, if it still does. They are used only when it
    // was accepted.
    const bool cleared = dialog && dialog->cleared();
    const QString password = dialog ? dialog->password() : QString();
    delete dialog;
    if (!accepted)
        return;
    // Clearing wins over whatever was typed. In both branches the stored password and the device's
    // flag change together, so that the two stay in step.
    if (cleared) {
        Unattended::clear();
        m_program->device().set_unattended_flag(false);
        _notify(i18n::tr("Паролата е махната — всяка връзка ще иска одобрение на екрана."), false,
                3000);
    } else {
        Unattended::set_password(password);
        m_program->device().set_unattended_flag(true);
        _notify(i18n::tr("Паролата е зададена. С нея се влиза и без одобрение на екрана."), false,
                3000);
    }
    m_main->refresh();
}

// If the change fails, the check mark goes back to the real setting. Signals are blocked for that,
// or the correction would call this method again.
void App::toggle_autostart(bool on) {
    try {
        autostart::set_enabled(on);
    } catch (const std::exception& e) {
        qCWarning(lcMain).noquote() << "autostart: " + QString::fromUtf8(e.what());
        if (m_autostart_action) {
            const QSignalBlocker quiet(m_autostart_action);
            m_autostart_action->setChecked(autostart::is_enabled());
        }
    }
}

void App::login() {
    if (m_program->quitting())
        return;
    QPointer<LoginDialog> dialog = new LoginDialog(m_program->api(), m_program->device().machine(),
                                                   m_program->account().email(), _parent());
    const bool accepted = dialog->exec() == QDialog::Accepted && _still_there(dialog);
    // Must come before the delete, as the email and the token are read from the dialog. An
    // accepted dialog without a token signs no one in.
    if (accepted && !dialog->refresh_token().isEmpty())
        m_program->account().signed_in(dialog->email(), dialog->refresh_token());
    delete dialog;
}

void App::logout() {
    m_program->account().logout();
}

void App::connect_to(const QString& code) {
    const QString digits = models::digits(code);
    qCInfo(lcMain).noquote() << QStringLiteral("Поискано набиране на ") + digits;
    if (!m_main || m_program->quitting())
        return;
    // A code of 8 or 10 digits stops here, before any request is made.
    if (digits.size() != 9) {
        m_main->show_error(i18n::tr("Кодът е 9 цифри."));
        show_main();
        return;
    }
    if (m_program->device().code().isEmpty()) {
        m_main->show_error(i18n::tr("Устройството още няма код."));
        return;
    }
    m_main->hide_error();
    // Switched off again in one of three places: the error callback below, _outgoing() once there
    // is a session, or _viewer_ended() for a session that never showed anything.
    m_main->set_dialing(true);
    QPointer<App> self(this);
    // A remembered password travels with the session and answers the host's hello without a
    // prompt. When none is stored, need_password leads to _password_prompt().
    m_program->sessions().dial(digits, RememberedPasswords::get(digits), [self](const ApiError& e) {
        // The reply may come after the windows are gone, even while this object still exists, so
        // both are tested.
        if (!self || !self->m_main)
            return;
        self->m_main->set_dialing(false);
        self->m_main->show_error(e.text());
        self->show_main();
    });
}

void App::show_host_files() {
    if (m_host_files)
        m_host_files->show();
}

void App::create_update_installer() {
    // A second call must not build another installer or connect the handlers twice.
    if (m_updates)
        return;
    QPointer<App> self(this);
    // The first hook answers true only while the program is not quitting and no session is active;
    // the third ends all sessions. They are kept by the installer and called later, so each tests
    // self first.
    release::InstallerHooks hooks{[self] {
                                      return self && !self->m_program->quitting() &&
                                             !self->m_program->sessions().busy();
                                  },
                                  [self](const QString& title, const QString& text) {
                                      if (self)
                                          self->_notify(text, false, release::NOTICE_MS, title);
                                  },
                                  [self] {
                                      if (self)
                                          self->m_program->sessions().end_all();
                                  }};
    m_updates = std::make_unique<release::UpdateInstaller>(std::move(hooks));
    // The installer asks the sessions; it goes before they do.
    connect(m_program.get(), &shell::Program::releasing, this, [this] {
        // This stops the repeating timer but not the single shot started further down, which is
        // why _check_for_update() has to test m_updates.
        m_update_check.stop();
        m_updates.reset();
    });
    if (!m_updates->enabled())
        return;
    // A first question a while after the device has its code, then at long intervals.
    m_update_check.setInterval(release::OFFER_CHECK_MS);
    connect(&m_update_check, &QTimer::timeout, this, &App::_check_for_update);
    // May be reached both through ready and directly below. The running timer marks that it has
    // been done, so the first question is scheduled once.
    const auto first = [this] {
        if (m_update_check.isActive())
            return;
        m_update_check.start();
        QTimer::singleShot(release::OFFER_FIRST_CHECK_MS, this, &App::_check_for_update);
    };
    connect(m_program.get(), &shell::Program::ready, this, first);
    // The device may have had its code before this method was called, and then waiting for ready
    // alone could miss the start.
    if (!m_program->device().code().isEmpty())
        first();
}

void App::_check_for_update() {
    // Nothing is asked while an installer is at work or already holds an update, so one offer is
    // handled at a time.
    if (!m_updates || m_program->quitting() || m_updates->busy() || m_updates->pending())
        return;
    QPointer<App> self(this);
    Api& api = m_program->api();
    workers::run_async([&api] { return release::offered_release(api, appenv::APP_CODE); },
                       [self](const QJsonObject& record) {
                           // Both the program object and the installer may have gone while the
                           // request ran. An empty record means there is nothing on offer.
                           if (self && self->m_updates && !record.isEmpty())
                               self->m_updates->_download(record);
                       },
                       [](std::exception_ptr error) {
                           // A failed check is only logged; the user sees nothing, and the next
                           // tick of the timer asks again.
                           qCInfo(lcMain).noquote()
                               << QStringLiteral("Проверка за нова версия: ") + error_text(error);
                       });
}

void App::quit() {
    // The application's loop is left from the callback, so the program has its turn first.
    m_program->quit([this] { m_application.quit(); });
}

// Runs before the session starts, since the registry announces it first, so these connections
// catch its earliest signals.
void App::_incoming(HostSession* session) {
    QPointer<HostSession> s(session);
    connect(session, &HostSession::ask_approval, this, [this, s](const QJsonObject& who) {
        if (s)
            _approval(s, who);
    });
    connect(session, &SessionBase::state_changed, this, [this, s](SessionState state) {
        if (s)
            _host_state(s, state);
    });
}

void App::_approval(HostSession* session, const QJsonObject& who) {
    const qint64 id = session->id();
    auto* dialog = new IncomingDialog(who);
    // The dialog is shown without a loop of its own and deletes itself on closing. The answer
    // arrives through finished, and m_approvals only lets others find the dialog until then.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    m_approvals[id] = dialog;
    const QString name = who.value(QStringLiteral("name")).toString();
    // A caller without a name is announced by the code instead.
    _notify(i18n::tr("{name} иска да се свърже с този компютър.",
                     {{"name", name.isEmpty()
                                   ? models::pretty(who.value(QStringLiteral("code")).toString())
                                   : name}}),
            false, 5000);
    QPointer<HostSession> s(session);
    // The deletion on close is deferred, so the dialog's choice can still be read here. When the
    // session ends first, the dialog is rejected and this runs with a refusal.
    connect(dialog, &QDialog::finished, this, [this, id, dialog, s](int result) {
        m_approvals.erase(id);
        shell::answer(s, result == QDialog::Accepted, dialog->choice(), dialog->left());
    });
    // A session that ends first takes its question with it.
    connect(session, &SessionBase::ended, dialog, [dialog] { dialog->reject(); });
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void App::_host_state(HostSession* session, SessionState state) {
    if (state == SessionState::Active) {
        QPointer<App> self(this);
        // Replaces the file window of an earlier host session, if there was one.
        m_host_files = std::make_unique<HostFiles>(
            session, session->viewer_name(), [self](const QString& text, const QString& path) {
                if (!self)
                    return;
                // Only the latest path is kept; _notification_clicked() opens its folder.
                self->m_notice_path = path;
                self->_notify(text, true, 6000);
            });
        if (m_files_action) {
            QPointer<QAction> entry(m_files_action);
            // The action is the receiver, so the connection ends when the menu is destroyed.
            connect(session, &SessionBase::files_available, m_files_action,
                    [entry](bool on) { entry->setVisible(on); });
            // The signal may have been emitted before this connection was made, so the current
            // value is read as well.
            m_files_action->setVisible(session->files_ready());
        }
        _notify(i18n::tr("{name} вижда този екран. Иконата в лентата е зелена, докато трае.",
                         {{"name", session->viewer_name()}}),
                true, 4000);
    } else if (state == SessionState::Ended) {
        if (m_files_action)
            m_files_action->setVisible(false);
    }
    _update_tray();
}

QList<viewer::ViewerWindow*> App::viewer_windows() const {
    QList<viewer::ViewerWindow*> out;
    for (const QPointer<viewer::ViewerWindow>& w : m_viewers)
        if (w)
            out << w.data();
    return out;
}

// Runs after the dial succeeded but before the session starts, so the window and its connections
// are ready for the first status text and for need_password.
void App::_outgoing(ViewerSession* session) {
    if (m_main)
        m_main->set_dialing(false);
    auto* window = new viewer::ViewerWindow(session);
    window->setAttribute(Qt::WA_DeleteOnClose);
    // Transfers under the picture, and the question for each file the host offers.
    auto* transfers = new TransferList(window);
    window->set_transfer_list(transfers);
    connect(session, &SessionBase::file_changed, transfers, &TransferList::update_snap);
    connect(transfers, &TransferList::cancel, window,
            [window](int id) { window->cancel_transfer(id); });
    // The name is fetched when needed and not copied, because the host's hello or ok may still
    // change it.
    QPointer<ViewerSession> named(session);
    new OfferAsker(
        session, [named] { return named ? named->host_name() : QString(); }, window);
    // The list does not own the window, which deletes itself on closing; the entry then turns null
    // and _viewer_ended() removes it.
    m_viewers.emplace_back(window);
    QPointer<ViewerSession> s(session);
    QPointer<viewer::ViewerWindow> w(window);
    connect(session, &ViewerSession::need_password, this, [this, s, w] {
        if (s && w)
            _password_prompt(s, w);
    });
    connect(session, &SessionBase::ended, this, [this, s, w](const QString& reason) {
        if (s)
            _viewer_ended(s, w, reason);
    });
    connect(session, &SessionBase::state_changed, this, [this] { _update_tray(); });
    window->show();
    window->raise();
    window->activateWindow();
    _update_tray();
}

void App::_password_prompt(ViewerSession* session, viewer::ViewerWindow* window) {
    // Asked outside the session's own handler, and without a loop of its own: the session may
    // end (its password deadline, the program's end) while the question is open.
    QPointer<ViewerSession> s(session);
    auto* prompt = new PasswordPrompt(session->host_name(), window);
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    // When the session ends first, the prompt is rejected; the handler below then finds
    // has_ended() and does not end it again.
    connect(session, &SessionBase::ended, prompt, &QDialog::reject);
    connect(prompt, &QDialog::finished, this, [s, prompt](int result) {
        if (!s || s->has_ended())
            return;
        const QString password = prompt->password();
        // Cancelling and accepting an empty password are treated alike: the session is ended and
        // not left waiting in Auth.
        if (result != QDialog::Accepted || password.isEmpty()) {
            s->end(QStringLiteral("closed_by_viewer"));
            return;
        }
        const QString code = s->peer_info().value(QStringLiteral("code")).toString();
        // Stored before the host has judged it. If it turns out wrong, _viewer_ended() forgets it
        // again.
        if (prompt->remember() && !code.isEmpty())
            RememberedPasswords::set(code, password);
        s->send_password(password);
    });
    // The prompt is the context of the call: if its window closes before the loop turns and takes
    // the prompt along, nothing is opened.
    QTimer::singleShot(0, prompt, [prompt] { prompt->open(); });
}

void App::_viewer_ended(ViewerSession* session, viewer::ViewerWindow* window,
                        const QString& reason) {
    // Drops the remembered password, or each later dial to this code would send the same wrong one
    // without asking.
    if (reason == QLatin1String("wrong_password")) {
        const QString code = session->peer_info().value(QStringLiteral("code")).toString();
        if (!code.isEmpty())
            RememberedPasswords::forget(code);
    }
    // The start is noted only when the host's grant arrives, so refused, timed out and failed
    // attempts all land here. A session that did run keeps its window open as far as this method
    // is concerned.
    if (session->started_at() <= 0) {
        // Never shown anything: the main window says why, and the empty window goes.
        if (window)
            window->close();
        if (m_main && !m_program->quitting()) {
            m_main->set_dialing(false);
            m_main->show_error(viewer::reason_text(reason, session->route_blame()));
            show_main();
        }
    }
    // Removes entries whose window is gone. A window closed just above is deleted only later, so
    // its entry still holds and goes on a later pass.
    m_viewers.erase(std::remove_if(m_viewers.begin(), m_viewers.end(),
                                   [](const QPointer<viewer::ViewerWindow>& w) { return !w; }),
                    m_viewers.end());
    _update_tray();
}

void App::_finished(SessionBase* session, const QString&) {
    // Only a host session that really ran is announced. A refused call ends without a notice, and
    // the viewing side is handled in _viewer_ended().
    if (auto* host = qobject_cast<HostSession*>(session); host && host->started_at() > 0)
        _notify(i18n::tr("Връзката с {name} приключи.", {{"name", host->viewer_name()}}), false,
                2500);
    _update_tray();
}

void App::_notification_clicked() {
    if (m_notice_path.isEmpty())
        return;
    // The exchange empties the path as it is handed over, so a second click opens nothing until a
    // new file notice sets it.
    ui_files::open_folder(std::exchange(m_notice_path, QString()));
}
