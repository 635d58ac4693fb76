/*
 * Gives the host's user one window for sending files and ties it to a session. Chosen and dropped
 * files meet in _send(), which hands the paths to the session and shows the errors it returns;
 * progress comes back as file_changed snapshots that feed the transfer list. HostFiles owns that
 * window and the asker for incoming files, and uses the same snapshots to show the window and give
 * notice of finished files. The window holds the session through a QPointer, which turns null when
 * the session is destroyed, so its handlers test it before use.
 */
#include "ui/files/host_files.h"

#include "app/appenv.h"
#include "app/i18n.h"
#include "session/session.h"
#include "transfer/file_link.h"
#include "transfer/naming.h"
#include "ui/files/shared.h"
#include "ui/files/transfer_list.h"
#include "ui/icons.h"
#include "ui/theme.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

HostFilesWindow::HostFilesWindow(SessionBase* session, const QString& who, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint), m_session(session), m_who(who) {
    setObjectName(QStringLiteral("Window"));
    setWindowTitle(
        i18n::tr("Файлове с {name} — {app}", {{"name", who}, {"app", appenv::APP_NAME}}));
    setWindowIcon(icons::app_icon());
    setMinimumWidth(460);
    setAcceptDrops(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 14);
    layout->setSpacing(10);
    layout->addWidget(ui_files::heading(i18n::tr("Файлове с {name}", {{"name", who}})));

    auto* note = ui_files::plain(new QLabel(
        i18n::tr("Файловете вървят направо между двата компютъра. {name} не вижда другите ви "
                 "файлове — само това, което сами изпратите. Получените са в „{folder}“.",
                 {{"name", who}, {"folder", ui_files::folder_text()}}),
        this));
    note->setObjectName(QStringLiteral("Muted"));
    note->setWordWrap(true);
    layout->addWidget(note);

    m_request = new QFrame(this);
    m_request->setObjectName(QStringLiteral("Request"));
    auto* request = new QHBoxLayout(m_request);
    request->setContentsMargins(12, 10, 10, 10);
    auto* asks = ui_files::plain(
        new QLabel(i18n::tr("{name} моли за файл от този компютър.", {{"name", who}}), m_request));
    asks->setWordWrap(true);
    request->addWidget(asks, 1);
    auto* decline = ui_files::button(i18n::tr("Откажи"), m_request);
    connect(decline, &QPushButton::clicked, this, &HostFilesWindow::_decline);
    request->addWidget(decline);
    auto* pick = ui_files::button(i18n::tr("Избери файл…"), m_request, "Primary");
    connect(pick, &QPushButton::clicked, this, &HostFilesWindow::_choose);
    request->addWidget(pick);
    m_request->hide();
    layout->addWidget(m_request);

    auto* actions = new QHBoxLayout;
    m_send =
        ui_files::button(i18n::tr("Изпрати файл на {name}…", {{"name", who}}), this, "Primary");
    m_send->setIcon(icons::glyph(QStringLiteral("file_up"), QStringLiteral("#ffffff")));
    connect(m_send, &QPushButton::clicked, this, &HostFilesWindow::_choose);
    actions->addWidget(m_send, 1);
    auto* folder = ui_files::button(i18n::tr("Отвори папката"), this);
    folder->setIcon(icons::glyph(QStringLiteral("folder"), theme::token(QStringLiteral("glyph"))));
    connect(folder, &QPushButton::clicked, this, [] { ui_files::open_folder(); });
    actions->addWidget(folder);
    layout->addLayout(actions);

    m_error = ui_files::plain(new QLabel(this));
    m_error->setObjectName(QStringLiteral("Error"));
    m_error->setWordWrap(true);
    m_error->hide();
    layout->addWidget(m_error);

    m_list = new TransferList(this);
    m_list->setObjectName(QStringLiteral("Plain"));
    layout->addWidget(m_list);
    layout->addStretch(1);

    connect(m_list, &TransferList::cancel, this, [this](int id) {
        if (m_session && m_session->files())
            m_session->files()->cancel(id);
    });
    connect(session, &SessionBase::file_changed, m_list, &TransferList::update_snap);
    connect(session, &SessionBase::file_requested, this, &HostFilesWindow::show_request);
    // The signal says that readiness may have changed. Its value can be stale: one worked out on
    // the network thread may arrive after a newer one, so the session is asked afresh.
    connect(session, &SessionBase::files_available, this,
            [this] { _set_available(m_session && m_session->files_ready()); });
    connect(session, &SessionBase::ended, this, [this] { _set_available(false); });
    // Read only after the connections are made, so a change that comes in between still arrives as
    // a signal. It also sets the starting state, which no signal has announced to this window.
    _set_available(session->files_ready());
}

void HostFilesWindow::show_request() {
    m_request->show();
    ui_files::present(this);
}

// Without a ready session a request can't be answered, so it is hidden when the button is
// disabled. Becoming ready again enables the button but doesn't bring the request back.
void HostFilesWindow::_set_available(bool on) {
    m_send->setEnabled(on);
    if (!on)
        m_request->hide();
}

// open() returns at once, so the answer comes through filesSelected and the window goes on
// handling events meanwhile. Cancelling the chooser runs nothing here, which leaves a visible
// request in place to be answered later.
void HostFilesWindow::_choose() {
    auto* chooser = new QFileDialog(this, i18n::tr("Изпрати файл на {name}", {{"name", m_who}}));
    chooser->setFileMode(QFileDialog::ExistingFiles);
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    // Choosing is the answer to a request: nothing else goes to the viewer.
    connect(chooser, &QFileDialog::filesSelected, this, [this](const QStringList& paths) {
        if (paths.isEmpty())
            return;
        m_request->hide();
        _send(paths);
    });
    chooser->open();
}

// The session may have gone while the chooser was open, so it is tested again. A call that reaches
// the session replaces the error text: with no errors the label is emptied and hidden, so an old
// message doesn't outlast a later success.
void HostFilesWindow::_send(const QStringList& paths) {
    if (!m_session)
        return;
    const QStringList errors = m_session->send_files(paths);
    m_error->setText(errors.join(QLatin1Char('\n')));
    m_error->setVisible(!errors.isEmpty());
}

bool HostFilesWindow::event(QEvent* event) {
    // The layout has just been redone for a change of its content (rows, the request, an error).
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest)
        _grow();
    return handled;
}

void HostFilesWindow::_grow() {
    // A window's minimum height leaves out what word-wrapped texts need at its width, so rows,
    // the request and errors that appear later would squeeze the list: grow to what the layout
    // needs instead.
    QLayout* box = layout();
    // With 520 needed and a height of 480 the window grows to 520; with 400 needed it stays at
    // 480. Not shrinking keeps a larger size the user has chosen, and once the height fits, a
    // further layout request changes nothing, so growing can't repeat itself endlessly.
    const int needed = box->totalHeightForWidth(width());
    if (needed > height())
        resize(width(), needed);
}

// The request is hidden even when there is no file link left to carry the refusal.
void HostFilesWindow::_decline() {
    m_request->hide();
    if (m_session && m_session->files())
        m_session->files()->decline_request();
}

bool HostFilesWindow::_accepts(const QMimeData* data) const {
    return data && data->hasUrls() && m_session && m_session->files_ready();
}

void HostFilesWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (_accepts(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

// Asked again as the drag moves, since files may stop being available while it is over the window.
void HostFilesWindow::dragMoveEvent(QDragMoveEvent* event) {
    if (_accepts(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void HostFilesWindow::dropEvent(QDropEvent* event) {
    if (!_accepts(event->mimeData())) {
        event->ignore();
        return;
    }
    // Only local files are passed on: a drop of one file and one web link sends the file alone,
    // and a drop of links alone is accepted but sends nothing.
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    event->acceptProposedAction();
    if (!paths.isEmpty())
        _send(paths);
}

// The asker gets no parent: the unique_ptr is its only owner, and the questions it opens aren't
// children of the transfer window.
HostFiles::HostFiles(SessionBase* session, const QString& who, Notify notify, QObject* parent,
                     QuestionTiming timing)
    : QObject(parent), m_who(who), m_notify(std::move(notify)),
      m_window(std::make_unique<HostFilesWindow>(session, who)),
      m_asker(std::make_unique<OfferAsker>(session, who, nullptr, timing)) {
    // Only show() and a request bring the window forward; a file arriving shows it quietly.
    m_window->setAttribute(Qt::WA_ShowWithoutActivating);
    // Connected after the window has connected its list. Qt calls slots in the order of
    // connection, so the list has been given a snapshot before the window is shown because of it.
    connect(session, &SessionBase::file_changed, this, &HostFiles::_changed);
}

HostFiles::~HostFiles() = default;

void HostFiles::show() {
    ui_files::present(m_window.get());
}

// Only incoming files matter here. m_shown holds the ids that have already brought up the window,
// so a window the user closes during a transfer isn't reopened by that file's next "receiving"
// snapshot; a new id shows it again.
void HostFiles::_changed(const QJsonObject& snapshot) {
    if (snapshot.value(QStringLiteral("dir")).toString() != QLatin1String("in"))
        return;
    const QString state = snapshot.value(QStringLiteral("state")).toString();
    const qint64 id = snapshot.value(QStringLiteral("id")).toInteger();
    if (state == QLatin1String("receiving") && !m_shown.contains(id)) {
        m_shown.insert(id);
        m_window->show();
    } else if (state == QLatin1String("done") && m_notify) {
        m_notify(i18n::tr("Получен файл „{file}“ от {name} — Отвори папката",
                          {{"file", snapshot.value(QStringLiteral("name")).toString()},
                           {"name", m_who}}),
                 snapshot.value(QStringLiteral("path")).toString());
    }
}
