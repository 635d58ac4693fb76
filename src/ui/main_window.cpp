/*
 * Builds the widgets once in the constructor, then brings them up to date by reading the device,
 * account and session objects again whenever one of them signals a change. The fixed parts have
 * their texts rewritten in place, while the lists below are torn down and rebuilt as a whole.
 * Clicks and accepted dialogs end as signals that carry a code, an id or a name, after a check
 * here for codes typed by hand. Dialogs and menus open without blocking, and the results come back
 * through lambdas connected when they are made.
 */
#include "ui/main_window.h"

#include "app/appenv.h"
#include "app/i18n.h"
#include "service/account.h"
#include "service/device.h"
#include "session/passwords.h"
#include "session/session.h"
#include "ui/code_edit.h"
#include "ui/icons.h"
#include "ui/models/codes.h"
#include "ui/models/lists.h"
#include "ui/row.h"
#include "ui/sharp.h"
#include "ui/theme.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QDesktopServices>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Shown while the device has no code yet.
const QString NO_CODE = QStringLiteral("— — —");
// Both places that take a typed code, try_connect and ask_code, demand exactly this length. Their
// messages and the prompt spell out the 9 themselves, so a change here needs those texts changed
// too.
constexpr int CODE_DIGITS = 9;

// Every label is plain text: names from the service and the other computer are never markup.
QLabel* plain_label(const QString& text, const QString& name = {}) {
    // Made without a parent; the layout that the caller puts it into gives it one, and with it an
    // owner.
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    if (!name.isEmpty())
        label->setObjectName(name);
    return label;
}

QLabel* wrapped_label(const QString& text, const QString& name) {
    QLabel* label = plain_label(text, name);
    label->setWordWrap(true);
    return label;
}

QPushButton* text_button(const QString& text, const QString& name = {},
                         const QString& accessible = {}) {
    auto* button = new QPushButton(text);
    if (!name.isEmpty())
        button->setObjectName(name);
    // The accessible name is fixed here and does not follow a later setText. Code that changes the
    // caption sets the name again, as refresh and set_dialing do.
    button->setAccessibleName(accessible.isEmpty() ? text : accessible);
    return button;
}

// An icon-only button on the header's gradient.
QPushButton* header_button(const QString& glyph, const QString& accessible) {
    auto* button = new QPushButton;
    button->setObjectName(QStringLiteral("Icon"));
    button->setIcon(sharp::glyph(glyph, QStringLiteral("#ffffff"), 20));
    button->setIconSize(QSize(20, 20));
    // With no caption on the button, the tooltip and the accessible name are the only words that
    // tell what it does.
    button->setToolTip(accessible);
    button->setAccessibleName(accessible);
    return button;
}

// Looks the colour up at the moment of the call. An icon keeps the colour it was drawn with, so
// the card buttons hold the one from construction while the menus ask anew at each opening.
QString glyph_colour() {
    return theme::token(QStringLiteral("glyph"));
}

// The service's domain, as the texts name it.
QString service_domain() {
    return appenv::service_host(appenv::base_url());
}

// A menu entry's text: a '&' would otherwise mark a shortcut letter and vanish.
QString menu_text(QString text) {
    // "A & B" becomes "A && B", which a menu shows as "A & B". The parameter is a copy, so the
    // replacement in place leaves the caller's string alone.
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// A card under its section title; `column` receives the layout for what follows the title.
QFrame* new_card(const QString& title, QVBoxLayout** column) {
    // The layout belongs to the card; the pointer handed out through `column` is only for adding
    // to it and must not be deleted.
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("Card"));
    *column = new QVBoxLayout(card);
    (*column)->setContentsMargins(16, 14, 16, 14);
    (*column)->addWidget(plain_label(title, QStringLiteral("Section")));
    return card;
}

} // namespace

// The three objects are held by reference and read at every refresh, so they must outlive the
// window.
MainWindow::MainWindow(Device& device, Account& account, Sessions& sessions, QWidget* parent)
    : QMainWindow(parent), m_device(device), m_account(account), m_sessions(sessions) {
    setObjectName(QStringLiteral("Window"));
    setWindowTitle(appenv::APP_NAME);
    setWindowIcon(icons::app_icon());
    setMinimumSize(560, 600);
    resize(640, 720);

    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("Window"));
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(build_header());

    auto* body = new QWidget(central);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(18, 16, 18, 10);
    column->setSpacing(12);
    column->addWidget(build_own_card());
    column->addWidget(build_other_card());
    // The stretch factor gives the lists all the height left over; the two cards above and the
    // note below keep their natural height.
    column->addWidget(build_lists(), 1);
    column->addWidget(wrapped_label(
        i18n::tr("Връзката е директна и криптирана; {host} само запознава двата компютъра.",
                 {{"host", service_domain()}}),
        QStringLiteral("Small")));
    layout->addWidget(body, 1);
    setCentralWidget(central);

    // Connected only after the build functions have run: refresh writes through the widget
    // pointers without testing them for null.
    connect(&m_device, &Device::changed, this, &MainWindow::refresh);
    connect(&m_device, &Device::ready, this, &MainWindow::refresh);
    connect(&m_account, &Account::changed, this, &MainWindow::refresh);
    // A change of the saved codes or a finished session touches the lists alone: the card keeps
    // what it shows (a "copied" note stays until the next refresh).
    connect(&m_account, &Account::contacts_changed, this, &MainWindow::refresh_lists);
    connect(&m_sessions, &Sessions::finished, this, &MainWindow::refresh_lists);
    // The first fill. The builders leave the status, the header's second line and the password
    // button blank, and without this call they would stay so until a signal came.
    refresh();
}

MainWindow::~MainWindow() = default;

QWidget* MainWindow::build_header() {
    auto* header = new QFrame;
    header->setObjectName(QStringLiteral("Header"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(18, 14, 14, 14);

    auto* picture = new QLabel;
    picture->setPixmap(sharp::pixmap(40, [](int pixels) { return icons::app_pixmap(pixels); }));
    picture->setFixedSize(40, 40);
    row->addWidget(picture);

    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    column->addWidget(plain_label(appenv::APP_NAME, QStringLiteral("HeaderTitle")));
    m_header_sub = plain_label({}, QStringLiteral("HeaderSub"));
    column->addWidget(m_header_sub);
    // The stretch goes to the titles, which pushes the two buttons to the right edge.
    row->addLayout(column, 1);

    m_account_button = header_button(QStringLiteral("user"), i18n::tr("Профил"));
    m_more_button = header_button(QStringLiteral("settings"), i18n::tr("Още"));
    row->addWidget(m_account_button);
    row->addWidget(m_more_button);
    connect(m_account_button, &QPushButton::clicked, this, &MainWindow::open_account_menu);
    connect(m_more_button, &QPushButton::clicked, this, &MainWindow::open_more_menu);
    return header;
}

QWidget* MainWindow::build_own_card() {
    QVBoxLayout* column = nullptr;
    QFrame* card = new_card(i18n::tr("ТОЗИ КОМПЮТЪР"), &column);

    m_code = plain_label(NO_CODE, QStringLiteral("Code"));
    m_code->setAlignment(Qt::AlignCenter);
    m_code->setToolTip(i18n::tr("Кажете този код на човека, който ще се свърже с вас"));
    // Selecting with the mouse takes the code as it is displayed; the copy button takes the plain
    // one from the device.
    m_code->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A named label shows a screen reader its name only: the code itself goes in the
    // description.
    m_code->setAccessibleName(i18n::tr("Код на този компютър"));
    column->addWidget(m_code);

    auto* row = new QHBoxLayout;
    m_status = wrapped_label({}, QStringLiteral("Muted"));
    row->addWidget(m_status, 1);
    m_copy = text_button(i18n::tr("Копирай"), {}, i18n::tr("Копирай кода"));
    m_copy->setIcon(sharp::glyph(QStringLiteral("copy"), glyph_colour(), 16));
    m_copy->setIconSize(QSize(16, 16));
    // Starts with neither caption nor accessible name; refresh supplies both, depending on whether
    // a password is set.
    m_password = text_button({});
    m_password->setIcon(sharp::glyph(QStringLiteral("key"), glyph_colour(), 16));
    m_password->setIconSize(QSize(16, 16));
    row->addWidget(m_copy);
    row->addWidget(m_password);
    column->addLayout(row);

    connect(m_copy, &QPushButton::clicked, this, &MainWindow::copy_code);
    connect(m_password, &QPushButton::clicked, this, [this] { Q_EMIT password_requested(); });
    return card;
}

QWidget* MainWindow::build_other_card() {
    QVBoxLayout* column = nullptr;
    QFrame* card = new_card(i18n::tr("ДРУГИЯТ КОМПЮТЪР"), &column);

    auto* row = new QHBoxLayout;
    m_field = new CodeEdit;
    m_field->setAccessibleName(i18n::tr("Код на другия компютър"));
    row->addWidget(m_field, 1);
    m_connect = text_button(i18n::tr("Свържи"), QStringLiteral("Primary"));
    row->addWidget(m_connect);
    column->addLayout(row);

    m_error = wrapped_label({}, QStringLiteral("Error"));
    m_error->hide();
    column->addWidget(m_error);

    connect(m_connect, &QPushButton::clicked, this, &MainWindow::try_connect);
    // Enter takes the same path as the button, and the button's enabled state decides there
    // whether anything happens.
    connect(m_field, &QLineEdit::returnPressed, this, &MainWindow::try_connect);
    return card;
}

QWidget* MainWindow::build_lists() {
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("Plain"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Rows wrap their texts to the width instead of scrolling sideways.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* inner = new QWidget;
    inner->setObjectName(QStringLiteral("PlainInner"));
    m_list = new QVBoxLayout(inner);
    m_list->setContentsMargins(0, 0, 0, 0);
    m_list->setSpacing(8);
    // This stretch stays the last item for good. add_entry inserts before it, refresh_lists stops
    // short of it, and list_entries and gap_above leave it out of their count. Anything appended
    // after it would break all four.
    m_list->addStretch();
    scroll->setWidget(inner);
    return scroll;
}

// Overwrites the status line unconditionally, which is what ends the "copied" note. It may be
// called at any time after construction and depends on no earlier state.
void MainWindow::refresh() {
    const QString code = m_device.code();
    m_code->setText(code.isEmpty() ? NO_CODE : models::pretty(code));
    // Taken from the label, so the description matches the screen also when the dashes stand in
    // for a code.
    m_code->setAccessibleDescription(m_code->text());
    m_copy->setEnabled(!code.isEmpty()); // nothing to copy before the code exists

    // The first condition that holds wins. Waiting for the keyring comes before the rest because a
    // code may already exist then; a missing code comes before offline, so a device with neither
    // code nor connection reports that it is fetching one.
    if (m_device.waiting_for_store()) // the code is kept; its token waits for the keyring
        m_status->setText(i18n::tr("Чака системния ключодържател…"));
    else if (code.isEmpty())
        m_status->setText(i18n::tr("Взема код от {host}…", {{"host", service_domain()}}));
    else if (m_device.offline())
        m_status->setText(i18n::tr("Няма връзка със сървъра — опитва отново."));
    else
        m_status->setText(i18n::tr("На линия като „{name}“", {{"name", m_device.name()}}));

    // None of the signals connected in the constructor belongs to Unattended, so whoever sets or
    // clears the password has to call refresh for this caption to change.
    m_password->setText(Unattended::enabled() ? i18n::tr("Парола: зададена")
                                              : i18n::tr("Парола без одобрение…"));
    m_password->setAccessibleName(m_password->text());

    m_header_sub->setText(m_account.logged_in()
                              ? i18n::tr("Профил: {name}", {{"name", m_account.name()}})
                              : i18n::tr("Отдалечен достъп по код · без профил"));
    refresh_lists();
}

// Signed in, the saved codes come first and the recent connections after them; signed out, the
// recent ones come first and the invitation closes the list. Signed out with an empty history, the
// invitation stands alone.
void MainWindow::refresh_lists() {
    // Everything but the final stretch goes. The widgets are disposed of later: the click that
    // led here may still be running inside one of the rows.
    while (m_list->count() > 1) {
        // takeAt hands the item over to the caller but leaves the widget a child of the scroll
        // area's content. That is why both need disposing of: the item at once, the widget through
        // the event loop.
        QLayoutItem* item = m_list->takeAt(0);
        if (QWidget* widget = item->widget()) {
            // Out of the layout but not yet deleted, the old widget would otherwise still be
            // painted over the new rows until the event loop gets to it.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    const bool signed_in = m_account.logged_in();
    if (signed_in)
        add_saved_codes();
    if (!m_sessions.history().isEmpty())
        add_recent();
    if (!signed_in)
        add_sign_in();
}

QList<QWidget*> MainWindow::list_entries() const {
    QList<QWidget*> entries;
    // The bound leaves out the stretch: five items yield indexes 0 to 3, and a list holding only
    // the stretch yields nothing.
    for (int i = 0; i + 1 < m_list->count(); ++i)
        if (QWidget* widget = m_list->itemAt(i)->widget())
            entries << widget;
    return entries;
}

// Must be asked before the new entry is inserted. On a fresh list the count is 1, the stretch, and
// the gap is 0; with a row already there the count is 2 and the gap 6.
int MainWindow::gap_above() const {
    // A new group under rows stands a little apart from them.
    return m_list->count() > 1 ? 6 : 0;
}

void MainWindow::add_entry(QWidget* entry) {
    // With three entries and the stretch the count is 4, so the new one goes in at index 3 and the
    // stretch moves to 4. Calls therefore fill the list from top to bottom.
    m_list->insertWidget(m_list->count() - 1, entry);
}

// Only builds the heading; the caller passes it to add_entry. With an empty `action` there is no
// link, and `accessible` and `on_action` go unused.
QWidget* MainWindow::section(const QString& title, const QString& action, const QString& accessible,
                             std::function<void()> on_action) {
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, gap_above(), 0, 0);
    row->addWidget(plain_label(title, QStringLiteral("Section")), 1);
    if (!action.isEmpty()) {
        QPushButton* link = text_button(action, QStringLiteral("Link"), accessible);
        connect(link, &QPushButton::clicked, this, [on_action = std::move(on_action)] {
            // Calling an empty std::function throws, and the parameter's default is an empty one.
            if (on_action)
                on_action();
        });
        row->addWidget(link);
    }
    return header;
}

void MainWindow::add_saved_codes() {
    add_entry(section(i18n::tr("ЗАПАЗЕНИ КОДОВЕ"), i18n::tr("+ Добави"),
                      i18n::tr("Добави запазен код"), [this] { ask_code(); }));

    const QList<models::ContactRow> rows = models::contact_rows(m_account.contacts());
    // The hint replaces the rows: with no contacts the loop below does not run.
    if (rows.isEmpty())
        add_entry(wrapped_label(i18n::tr("Още няма запазени кодове. Добавете кода на компютър, "
                                         "към който се свързвате често."),
                                QStringLiteral("Small")));
    for (const models::ContactRow& contact : rows) {
        auto* row = new Row(contact.title, contact.sub, contact.online, QStringLiteral("monitor"));
        // The lambdas below hold their own copies, since `rows` is gone when this function returns
        // while the buttons live until the next rebuild.
        const qint64 id = contact.id;
        const QString code = contact.code;
        const QString alias = contact.alias;
        // The dialog starts from the alias, not from the title shown in the row, so what is edited
        // is the stored name itself.
        row->add_button(
            QStringLiteral("key"), [this, id, alias] { ask_rename(id, alias); }, false, true,
            i18n::tr("Преименувай „{name}“", {{"name", contact.title}}));
        // One click sends the request with no question asked here. The row stays until the account
        // reports the change and the lists are rebuilt.
        row->add_button(
            QStringLiteral("trash"), [this, id] { Q_EMIT remove_contact_requested(id); }, false,
            true, i18n::tr("Премахни „{name}“", {{"name", contact.title}}));
        // The code goes out as stored; the length and own-code tests in try_connect concern typed
        // text.
        row->add_button(
            i18n::tr("Свържи"), [this, code] { Q_EMIT connect_requested(code); }, contact.online,
            false, i18n::tr("Свържи с „{name}“", {{"name", contact.title}}));
        add_entry(row);
    }
}

// refresh_lists calls this only with a non-empty history, which is why there is no hint for an
// empty one as there is for the saved codes.
void MainWindow::add_recent() {
    add_entry(section(i18n::tr("ПОСЛЕДНИ ВРЪЗКИ")));
    for (const models::RecentRow& recent : models::recent_rows(m_sessions.history())) {
        auto* row = new Row(recent.title, recent.sub, false, QStringLiteral("history"));
        // An entry without a code to dial is still listed, just without the button.
        if (!recent.redial.isEmpty()) {
            const QString code = recent.redial;
            row->add_button(
                i18n::tr("Пак"), [this, code] { Q_EMIT connect_requested(code); }, false, false,
                i18n::tr("Свържи пак с „{name}“", {{"name", recent.title}}));
        }
        add_entry(row);
    }
}

void MainWindow::add_sign_in() {
    QLabel* invitation = wrapped_label(i18n::tr("С профил в Quorl (безплатен) пазите кодовете с "
                                                "имена и виждате устройствата си в {host}.",
                                                {{"host", service_domain()}}),
                                       QStringLiteral("Small"));
    // A section header gets this gap from its layout's margins; a bare label has no layout and
    // takes it as its own contents margin.
    invitation->setContentsMargins(0, gap_above(), 0, 0);
    add_entry(invitation);
    QPushButton* link = text_button(i18n::tr("Вход в Quorl"), QStringLiteral("Link"));
    connect(link, &QPushButton::clicked, this, [this] { Q_EMIT login_requested(); });
    // Bypasses add_entry for the sake of the alignment: without it the layout would stretch the
    // link over the full width. The position is the same, just before the stretch.
    m_list->insertWidget(m_list->count() - 1, link, 0, Qt::AlignLeft);
}

void MainWindow::show_error(const QString& text) {
    m_error->setText(text);
    m_error->show();
}

void MainWindow::hide_error() {
    m_error->hide();
}

// Disabling the button also blocks Enter in the code field, because try_connect tests this very
// state. A dial that ends must therefore call this with false, or neither way works again.
void MainWindow::set_dialing(bool on) {
    m_connect->setEnabled(!on);
    m_connect->setText(on ? i18n::tr("Набира…") : i18n::tr("Свържи"));
    m_connect->setAccessibleName(m_connect->text());
}

void MainWindow::copy_code() {
    // Read from the device and not from the label, which holds the formatted code or the dashes.
    const QString code = m_device.code();
    if (code.isEmpty())
        return;
    QGuiApplication::clipboard()->setText(code);
    m_status->setText(i18n::tr("Кодът е копиран."));
}

void MainWindow::try_connect() {
    // Enter in the field does no more than the button may.
    if (!m_connect->isEnabled())
        return;
    const QString code = m_field->code();
    // The length is tested before the comparison below. With no code on the device and nothing
    // typed, two empty strings would match and the user would be told it is their own code.
    if (code.size() != CODE_DIGITS) {
        show_error(i18n::tr("Кодът е 9 цифри."));
        return;
    }
    if (code == m_device.code()) {
        show_error(i18n::tr("Това е вашият собствен код."));
        return;
    }
    // Cleared before the signal goes out: a directly connected receiver may report an error during
    // the emit, and hiding afterwards would wipe it.
    hide_error();
    Q_EMIT connect_requested(code);
}

// Returns while the dialog is still open, since open() does not wait. Callers connect to
// textValueSelected on the returned pointer at once, before the event loop can deliver an answer,
// and must not keep that pointer, as the dialog deletes itself on closing.
QInputDialog* MainWindow::text_dialog(const QString& title, const QString& label, const QString& ok,
                                      const QString& value) {
    auto* dialog = new QInputDialog(this);
    dialog->setObjectName(QStringLiteral("Window"));
    dialog->setWindowIcon(icons::app_icon());
    dialog->setWindowTitle(title);
    dialog->setInputMode(QInputDialog::TextInput);
    dialog->setLabelText(label);
    dialog->setTextValue(value);
    dialog->setOkButtonText(ok);
    dialog->setCancelButtonText(i18n::tr("Отказ"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // A guarded pointer: it turns null by itself when the dialog is deleted, so open_dialog() does
    // not return a dead one.
    m_dialog = dialog;
    dialog->open();
    dialog->setMinimumWidth(360);
    // The field and buttons exist once the dialog is laid out; a screen reader names the field by
    // the question. The buttons go without the style's stock pictures, OK as the primary one.
    if (auto* field = dialog->findChild<QLineEdit*>())
        field->setAccessibleName(label.endsWith(QLatin1Char(':')) ? label.chopped(1) : label);
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        button->setIcon(QIcon());
        if (button->text() == ok) {
            button->setObjectName(QStringLiteral("Primary"));
            // A style sheet rule that selects by object name is not applied again when the name
            // changes later; unpolishing and polishing makes the style look at the button afresh.
            button->style()->unpolish(button);
            button->style()->polish(button);
        }
    }
    return dialog;
}

void MainWindow::ask_code() {
    QInputDialog* dialog =
        text_dialog(i18n::tr("Запази код"), i18n::tr("Код (9 цифри):"), i18n::tr("Напред"));
    // Emitted only when the dialog is accepted, so cancelling leaves everything as it was.
    connect(dialog, &QInputDialog::textValueSelected, this, [this](const QString& text) {
        const QString code = models::digits(text);
        if (code.size() != CODE_DIGITS) {
            // The dialog has already closed by now, so the message appears on the main window's
            // card, under the field for the other computer's code.
            show_error(i18n::tr("Кодът е 9 цифри."));
            return;
        }
        // Opens the second dialog while the first still awaits deletion. m_dialog already points
        // at the new one, so the end of the old one does not clear it.
        ask_name(code);
    });
}

void MainWindow::ask_name(const QString& code) {
    QInputDialog* dialog =
        text_dialog(i18n::tr("Запази код"), i18n::tr("Име (по желание):"), i18n::tr("Запази"));
    connect(dialog, &QInputDialog::textValueSelected, this, [this, code](const QString& name) {
        // The name is optional: blank input is trimmed to an empty string and the contact is still
        // requested.
        Q_EMIT add_contact_requested(code, name.trimmed());
    });
}

// The id is captured and not the row, so the answer still names the right contact if the lists are
// rebuilt while the dialog is open.
void MainWindow::ask_rename(qint64 id, const QString& alias) {
    QInputDialog* dialog =
        text_dialog(i18n::tr("Име на контакта"), i18n::tr("Име:"), i18n::tr("Запази"), alias);
    connect(dialog, &QInputDialog::textValueSelected, this, [this, id](const QString& name) {
        Q_EMIT rename_contact_requested(id, name.trimmed());
    });
}

// Keeps at most one menu open: the previous one is closed, and deletes itself, before m_menu takes
// the new one. The caller adds the entries and then shows the menu.
QMenu* MainWindow::new_menu(const QString& name) {
    if (m_menu)
        m_menu->close();
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setAccessibleName(name);
    m_menu = menu;
    return menu;
}

void MainWindow::open_account_menu() {
    // Glyphs take the colours in force now; a scheme changed since start shows here.
    const QString colour = glyph_colour();
    QMenu* menu = new_menu(i18n::tr("Профил"));
    // Read at each opening, so the entries fit the sign-in state of the moment and no open or
    // stored menu has to be updated.
    if (m_account.logged_in()) {
        QAction* who = menu->addAction(sharp::glyph(QStringLiteral("user"), colour, 16),
                                       menu_text(m_account.name()));
        // There only to show who is signed in; a disabled entry cannot be triggered and so has no
        // connection.
        who->setEnabled(false);
        QAction* web = menu->addAction(
            sharp::glyph(QStringLiteral("web"), colour, 16),
            menu_text(i18n::tr("Отвори Vurn в {host}", {{"host", service_domain()}})));
        connect(web, &QAction::triggered, this, [] {
            QDesktopServices::openUrl(QUrl(appenv::base_url() + QStringLiteral("/app/vurn")));
        });
        menu->addSeparator();
        QAction* out = menu->addAction(sharp::glyph(QStringLiteral("logout"), colour, 16),
                                       i18n::tr("Изход от профила"));
        connect(out, &QAction::triggered, this, [this] { Q_EMIT logout_requested(); });
    } else {
        QAction* in = menu->addAction(sharp::glyph(QStringLiteral("user"), colour, 16),
                                      i18n::tr("Вход в Quorl"));
        connect(in, &QAction::triggered, this, [this] { Q_EMIT login_requested(); });
    }
    // The menu hangs from the button's lower left corner. popup() returns at once, unlike exec(),
    // so the choice arrives later through the connections made above.
    menu->popup(m_account_button->mapToGlobal(QPoint(0, m_account_button->height())));
}

void MainWindow::open_more_menu() {
    const QString colour = glyph_colour();
    QMenu* menu = new_menu(i18n::tr("Още"));
    QAction* settings = menu->addAction(sharp::glyph(QStringLiteral("settings"), colour, 16),
                                        i18n::tr("Настройки…"));
    connect(settings, &QAction::triggered, this, [this] { Q_EMIT settings_requested(); });
    // Sends the same signal as the password button on the card, so both lead to the same place.
    QAction* password = menu->addAction(sharp::glyph(QStringLiteral("key"), colour, 16),
                                        i18n::tr("Парола за достъп без одобрение…"));
    connect(password, &QAction::triggered, this, [this] { Q_EMIT password_requested(); });
    menu->addSeparator();
    QAction* about = menu->addAction(sharp::glyph(QStringLiteral("info"), colour, 16),
                                     i18n::tr("За програмата"));
    connect(about, &QAction::triggered, this, [this] { Q_EMIT about_requested(); });
    menu->popup(QCursor::pos());
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The program lives on in the tray; the window comes back as it was.
    event->ignore();
    // The ignored event alone would leave the window on screen. Since it is only hidden, its
    // connections stay alive: the lists and texts keep following the changes, and a half-typed
    // code is still there when it is shown again.
    hide();
}
