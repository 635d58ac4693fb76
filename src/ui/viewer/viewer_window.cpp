/*
 * Joins a ViewerSession to the window that shows it. Tiles and cursor changes flow from the
 * session to the canvas, while mouse, wheel and key input and dropped files flow back. The
 * constructor builds the widgets and connects the signals; _ready then fills in what the session
 * has learned and starts the rate timer, and _ended stops it and takes control and file actions
 * away. Toolbar handlers test m_session before using it, so without a session they do nothing.
 */
#include "ui/viewer/viewer_window.h"

#include "app/appenv.h"
#include "app/i18n.h"
#include "session/session.h"
#include "transfer/file_link.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "ui/viewer/canvas.h"
#include "ui/viewer/reasons.h"

#include <QActionGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace viewer {

namespace {

// The presets of the host's stream, as the quality menu lists them.
struct Quality {
    // Sent to the session as it stands and also used as the menu entry's object name, so it is not
    // translated; `text` is.
    const char* preset;
    QString text;
};

QIcon glyph(const char* name) {
    return icons::glyph(QLatin1String(name), theme::token(QStringLiteral("glyph")));
}

} // namespace

ViewerWindow::ViewerWindow(ViewerSession* session, ViewerOptions options, QWidget* parent)
    : QMainWindow(parent), m_session(session), m_options(std::move(options)),
      m_name(session->host_name()), m_meter(m_options.rate_clock) {
    setObjectName(QStringLiteral("Window"));
    setWindowIcon(icons::app_icon());
    resize(1100, 700);

    auto* central = new QWidget(this);
    m_stack = new QVBoxLayout(central);
    m_stack->setContentsMargins(0, 0, 0, 0);
    m_stack->setSpacing(0);
    m_canvas = new Canvas(central);
    m_stack->addWidget(m_canvas, 1);
    setCentralWidget(central);

    // Must run before _set_name and _files below, which write to the title label and the file
    // actions created here.
    _build_toolbar();
    m_status = new QLabel(i18n::tr("Свързване…"));
    // Status texts contain the host's name and file names; as plain text, any markup in them is
    // shown literally instead of being rendered.
    m_status->setTextFormat(Qt::PlainText);
    m_status->setContentsMargins(8, 2, 8, 2);
    statusBar()->addWidget(m_status, 1);
    _set_name(m_name);
    // The file actions start hidden and appear once the session reports that files are ready.
    _files(false);

    connect(session, &ViewerSession::status, this, &ViewerWindow::_status);
    connect(session, &ViewerSession::ready, this, &ViewerWindow::_ready);
    connect(session, &ViewerSession::tile, this,
            [this](const protocol::TileHeader& header, const QByteArray& data) {
                m_canvas->apply_tile(header, data);
                // The header's size is added so that the rate covers it as well as the image data.
                // The flag marks the last tile of a picture, which lets the meter tell pictures
                // from tiles.
                m_meter.add(data.size() + protocol::HEADER_SIZE,
                            (header.flags & protocol::FLAG_LAST) != 0);
            });
    connect(session, &ViewerSession::cursor, m_canvas, &Canvas::set_cursor);
    connect(session, &SessionBase::ended, this, &ViewerWindow::_ended);
    connect(session, &SessionBase::files_available, this, &ViewerWindow::_files);
    connect(session, &SessionBase::file_changed, this, &ViewerWindow::_file_changed);
    connect(session, &SessionBase::file_request_declined, this, [this] {
        _status(i18n::tr("{name} отказа да прати файл.", {{"name", m_name}}));
    });

    // The session is the context object, so Qt drops the connection when it is destroyed and the
    // captured raw pointer is not used after that.
    connect(m_canvas, &Canvas::mouse_moved, session,
            [session](QPointF at) { session->send_mouse_move(at.x(), at.y()); });
    connect(m_canvas, &Canvas::mouse_button, session,
            [session](bool down, Qt::MouseButton button, QPointF at) {
                session->send_mouse_button(down, button, at.x(), at.y());
            });
    connect(m_canvas, &Canvas::wheel, session, &ViewerSession::send_wheel);
    connect(m_canvas, &Canvas::key, session, &ViewerSession::send_key);
    connect(m_canvas, &Canvas::files_dropped, this, &ViewerWindow::_send_files);

    // Only set up here; the timer runs between _ready and _ended.
    m_rate_timer.setInterval(m_options.rate_every_ms);
    connect(&m_rate_timer, &QTimer::timeout, this, &ViewerWindow::_show_rate);

    // Matches the clipboard button, which is checked before its handler is connected and so does
    // not tell the session itself.
    session->set_clipboard(true);
}

void ViewerWindow::_build_toolbar() {
    auto* bar = addToolBar(QString());
    bar->setObjectName(QStringLiteral("ViewerBar"));
    bar->setMovable(false);
    bar->setFloatable(false);
    bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    bar->setIconSize(QSize(20, 20));
    bar->toggleViewAction()->setVisible(false); // the bar cannot be hidden from a menu

    // Actions show as icon buttons; a screen reader names them by their text.
    const auto named = [bar](QAction* action) {
        // The action must already be on the bar: widgetForAction returns null for one that is not,
        // and the button would get no accessible name.
        action->setToolTip(action->text());
        if (QWidget* button = bar->widgetForAction(action))
            button->setAccessibleName(action->text());
        return action;
    };

    m_title = new QLabel(bar);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setStyleSheet(QStringLiteral("font-weight: 700; padding: 0px 6px;"));
    bar->addWidget(m_title);
    bar->addSeparator();

    m_monitors = new QComboBox(bar);
    m_monitors->setToolTip(i18n::tr("Монитор"));
    m_monitors->setAccessibleName(i18n::tr("Монитор"));
    // A widget on a toolbar is shown and hidden through the action addWidget returns, not through
    // the widget's own setVisible, so the action is kept.
    m_monitor_entry = bar->addWidget(m_monitors);
    m_monitor_entry->setVisible(false);
    connect(m_monitors, &QComboBox::currentIndexChanged, this, [this](int index) {
        // The index is -1 when nothing is selected, as in an empty list. The monitor's number
        // comes from the item's data, since it need not equal the row.
        if (index >= 0 && m_session)
            m_session->set_monitor(m_monitors->itemData(index).toInt());
    });

    auto* quality = new QToolButton(bar);
    quality->setObjectName(QStringLiteral("quality"));
    quality->setIcon(glyph("speed"));
    quality->setToolTip(i18n::tr("Качество"));
    quality->setAccessibleName(i18n::tr("Качество"));
    quality->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(quality);
    auto* presets = new QActionGroup(menu);
    presets->setExclusive(true);
    const Quality choices[] = {{"sharp", i18n::tr("Остро (бърза мрежа)")},
                               {"balanced", i18n::tr("Балансирано")},
                               {"fast", i18n::tr("Бързо (слаба мрежа)")}};
    for (const Quality& q : choices) {
        QAction* entry = menu->addAction(q.text);
        entry->setObjectName(QLatin1String(q.preset));
        entry->setCheckable(true);
        // Only marks the entry. The handler listens to `triggered`, which setChecked does not
        // emit, so no preset is sent until the user picks one.
        entry->setChecked(QLatin1String(q.preset) == QLatin1String("balanced"));
        presets->addAction(entry);
        // The preset is captured as a copy because `q` refers to a local array that is gone by the
        // time the menu is used.
        connect(entry, &QAction::triggered, this, [this, preset = QString::fromLatin1(q.preset)] {
            if (m_session)
                m_session->set_quality(preset);
        });
    }
    quality->setMenu(menu);
    bar->addWidget(quality);

    QAction* clipboard = bar->addAction(glyph("clipboard"), i18n::tr("Общ клипборд"));
    clipboard->setObjectName(QStringLiteral("clipboard"));
    clipboard->setCheckable(true);
    clipboard->setChecked(true);
    named(clipboard);
    connect(clipboard, &QAction::toggled, this, [this](bool on) {
        if (m_session)
            m_session->set_clipboard(on);
    });

    QAction* refresh = named(bar->addAction(glyph("refresh"), i18n::tr("Опресни")));
    refresh->setObjectName(QStringLiteral("refresh"));
    connect(refresh, &QAction::triggered, this, [this] {
        if (m_session)
            m_session->refresh();
    });

    m_send = named(bar->addAction(glyph("file_up"),
                                  i18n::tr("Изпрати файл (или пуснете файл върху картината)")));
    m_send->setObjectName(QStringLiteral("send_file"));
    connect(m_send, &QAction::triggered, this, &ViewerWindow::_pick_and_send);

    m_ask = named(bar->addAction(glyph("file_down"), i18n::tr("Поискай файл от другия компютър")));
    m_ask->setObjectName(QStringLiteral("ask_file"));
    connect(m_ask, &QAction::triggered, this, [this] {
        if (!m_session)
            return;
        m_session->request_file();
        _status(i18n::tr("Помолихте {name} за файл — чака да избере.", {{"name", m_name}}));
    });

    QAction* full = named(bar->addAction(glyph("fullscreen"), i18n::tr("Цял екран (F11)")));
    full->setObjectName(QStringLiteral("fullscreen"));
    full->setCheckable(true);
    full->setShortcut(QKeySequence(Qt::Key_F11));
    // `toggled` covers both the button and F11, so either one enters and leaves full screen.
    connect(full, &QAction::toggled, this, [this](bool on) {
        if (on)
            showFullScreen();
        else
            showNormal();
    });

    auto* spacer = new QWidget(bar);
    // Takes up the free width, pushing the rate and the disconnect button to the far end of the
    // bar.
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bar->addWidget(spacer);

    m_rate = new QLabel(bar);
    m_rate->setObjectName(QStringLiteral("Stats"));
    m_rate->setTextFormat(Qt::PlainText);
    bar->addWidget(m_rate);

    QAction* disconnect = named(bar->addAction(
        icons::glyph(QStringLiteral("disconnect"), theme::DANGER), i18n::tr("Прекъсни")));
    disconnect->setObjectName(QStringLiteral("disconnect"));
    connect(disconnect, &QAction::triggered, this, [this] {
        // Ends the session but leaves the window open; _ended updates it when the session's signal
        // arrives.
        if (m_session)
            m_session->end(QStringLiteral("closed_by_viewer"));
    });
}

void ViewerWindow::set_transfer_list(QWidget* list) {
    // Stretch 0 against the canvas's 1: the list gets the height it asks for and the picture takes
    // the rest. The layout also makes the list a child of the central widget.
    m_stack->addWidget(list, 0);
}

void ViewerWindow::cancel_transfer(qint64 id) {
    // files() is tested as well, so a cancel without a file link is ignored.
    if (m_session && m_session->files())
        m_session->files()->cancel(id);
}

QString ViewerWindow::status_text() const {
    return m_status->text();
}

// Whole frames and one decimal of megabits: 29.6 fps and 2540 kbps give "30 fps · 2.5 Mbit/s".
QString ViewerWindow::rate_text(double fps, double kbps) {
    return i18n::tr("{fps} fps · {rate} Mbit/s",
                    {{"fps", QString::number(std::lround(fps))},
                     {"rate", QString::number(kbps / 1000.0, 'f', 1)}});
}

void ViewerWindow::_ready(const QJsonObject& ok) {
    if (!m_session)
        return;
    // A missing or non-boolean "control" reads as false, which leaves the window view-only.
    const bool control = ok.value(QStringLiteral("control")).toBool();
    m_canvas->set_control(control);
    _files(m_session->files_ready());
    {
        // clear and the first addItem change the current index. Without the blocker, filling the
        // list would call set_monitor as though the user had chosen. The braces end the blocking
        // as soon as the list is full.
        const QSignalBlocker quiet(m_monitors);
        m_monitors->clear();
        for (const QJsonValue& entry : m_session->monitors()) {
            const QJsonObject monitor = entry.toObject();
            const int i = monitor.value(QStringLiteral("i")).toInt();
            m_monitors->addItem(
                i18n::tr("Монитор {i} ({n})",
                         {{"i", i}, {"n", monitor.value(QStringLiteral("name")).toString()}}),
                i);
        }
    }
    // With fewer than two monitors there is nothing to choose, so the box stays hidden.
    m_monitor_entry->setVisible(m_monitors->count() >= 2);
    // Comes before the status texts below, which insert m_name.
    _set_name(m_session->host_name());
    // A relayed picture is slower and crosses the service's relay: the user should know.
    if (m_session->relayed())
        _status(control ? i18n::tr("Свързан с {name} през посредник.", {{"name", m_name}})
                        : i18n::tr("Свързан с {name} през посредник — само гледане.",
                                   {{"name", m_name}}));
    else
        _status(control ? i18n::tr("Свързан с {name}.", {{"name", m_name}})
                        : i18n::tr("Свързан с {name} — само гледане.", {{"name", m_name}}));
    // Key presses go to the focused widget, so the canvas needs the focus for typing to reach the
    // session.
    m_canvas->setFocus(Qt::OtherFocusReason);
    m_rate_timer.start();
}

void ViewerWindow::_ended(const QString& reason) {
    m_rate_timer.stop();
    // Passing false hides the file actions and refuses drops whatever the session still reports.
    _files(false);
    m_canvas->set_control(false);
    _status(reason_text(reason, m_session ? m_session->route_blame() : rtc::RouteBlame::Unknown));
    // Set directly, because _set_name would write the ordinary title; the toolbar label keeps the
    // name.
    setWindowTitle(i18n::tr("{name} — приключена", {{"name", m_name}}));
}

void ViewerWindow::_files(bool available) {
    // The signal's word is not enough on its own: the session must also confirm that files are
    // ready. Both buttons and dropping on the canvas follow this one result, so they cannot
    // disagree.
    const bool on = available && m_session && m_session->files_ready();
    m_send->setVisible(on);
    m_ask->setVisible(on);
    m_canvas->set_accept_files(on);
}

void ViewerWindow::_file_changed(const QJsonObject& snapshot) {
    // Only a finished incoming file is announced; other states, and outgoing files, leave the
    // status line alone.
    if (snapshot.value(QStringLiteral("dir")).toString() != QLatin1String("in") ||
        snapshot.value(QStringLiteral("state")).toString() != QLatin1String("done"))
        return;
    // The name is taken from the path the file has on disk, falling back to the snapshot's "name"
    // when the path yields none.
    QString file = QFileInfo(snapshot.value(QStringLiteral("path")).toString()).fileName();
    if (file.isEmpty())
        file = snapshot.value(QStringLiteral("name")).toString();
    _status(i18n::tr("Получен файл „{file}“ — в папка „Изтегляния/Quorl Vurn“.", {{"file", file}}));
}

void ViewerWindow::_pick_and_send() {
    const QString title = i18n::tr("Изпрати файл на {name}", {{"name", m_name}});
    // A picker given in the options replaces the system dialog. An empty list, as after a
    // cancelled dialog, sends nothing.
    const QStringList paths = m_options.pick_files ? m_options.pick_files(this, title)
                                                   : QFileDialog::getOpenFileNames(this, title);
    if (!paths.isEmpty())
        _send_files(paths);
}

void ViewerWindow::_send_files(const QStringList& paths) {
    if (!m_session)
        return;
    // Reached from the picker and from files dropped on the canvas. The returned errors are joined
    // into one status line; with none, the line stays as it was.
    const QStringList errors = m_session->send_files(paths);
    if (!errors.isEmpty())
        _status(errors.join(QLatin1Char(' ')));
}

void ViewerWindow::_show_rate() {
    // Outside the active state the label keeps its last figures.
    if (m_session && m_session->state() == SessionState::Active)
        m_rate->setText(rate_text(m_meter.fps(), m_meter.kbps()));
}

void ViewerWindow::_set_name(const QString& name) {
    // Kept for the later status texts and window titles that insert the name, so the name should
    // change only through here.
    m_name = name;
    m_title->setText(name);
    setWindowTitle(name + QStringLiteral(" — ") + appenv::APP_NAME);
}

void ViewerWindow::_status(const QString& text) {
    m_status->setText(text);
}

void ViewerWindow::closeEvent(QCloseEvent* event) {
    // Closing the window ends a session that is still going; one that has already ended is not
    // ended again, so its own reason stands.
    if (m_session && !m_session->has_ended())
        m_session->end(QStringLiteral("closed_by_viewer"));
    QMainWindow::closeEvent(event);
}

} // namespace viewer
