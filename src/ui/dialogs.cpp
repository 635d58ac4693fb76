/*
 * Builds three dialogs from a few shared helpers and turns what the user does into a result the
 * caller can read afterwards. Each constructor dresses the window, fills its layout, connects the
 * buttons and calls fit() last, because the size depends on everything already in the layout.
 * Buttons that need more than a plain accept or reject first go through a handler that records the
 * choice or checks the input. The helpers create widgets without a parent; adding them to the
 * window's layout gives them one, and with it an owner.
 */
#include "ui/dialogs.h"

#include "app/appenv.h"
#include "app/i18n.h"
#include "ui/icons.h"
#include "ui/models/codes.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace dialogs {

void dress(QWidget& window, const QString& title) {
    window.setObjectName(QStringLiteral("Window"));
    window.setWindowIcon(icons::app_icon());
    window.setWindowTitle(title);
}

void fit(QWidget& window) {
    // A hint of 380 under a minimum of 420 gives 420; a hint of 500 gives 500. The height is then
    // asked for at that width, since wrapped labels get taller as they get narrower.
    const int width = std::max(window.minimumWidth(), window.sizeHint().width());
    QLayout* layout = window.layout();
    const int height = layout && layout->hasHeightForWidth() ? layout->totalHeightForWidth(width)
                                                             : window.sizeHint().height();
    window.resize(width, height);
}

QPushButton* relabel(QDialogButtonBox& box, QDialogButtonBox::StandardButton which,
                     const QString& text, const char* style) {
    // The box must have been created with `which`: button() returns null for a button it lacks,
    // and the result is used at once.
    QPushButton* b = box.button(which);
    b->setText(text);
    b->setAccessibleName(text);
    // The style's stock pictures would be the only icons on our buttons.
    b->setIcon(QIcon());
    if (style)
        b->setObjectName(QLatin1String(style));
    return b;
}

QDialogButtonBox* ok_cancel(const QString& ok_text) {
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    relabel(*box, QDialogButtonBox::Ok, ok_text, "Primary");
    relabel(*box, QDialogButtonBox::Cancel, i18n::tr("Отказ"));
    return box;
}

} // namespace dialogs

namespace {

QPushButton* button(const QString& text, const char* style = nullptr) {
    auto* b = new QPushButton(text);
    b->setAccessibleName(text);
    if (style)
        b->setObjectName(QLatin1String(style));
    return b;
}

// The label keeps Qt's automatic format, which may take a text for rich text. Callers showing a
// name from the other computer therefore set Qt::PlainText on it.
QLabel* wrapped(const QString& text) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    return label;
}

QLineEdit* hidden_field(const QString& placeholder) {
    auto* field = new QLineEdit;
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(placeholder);
    field->setAccessibleName(placeholder);
    return field;
}

} // namespace

// --- Approval ----------------------------------------------------------------------------

IncomingDialog::IncomingDialog(const QJsonObject& peer, int seconds, QWidget* parent, int step_ms)
    : QDialog(parent), m_left(seconds) {
    dialogs::dress(*this, i18n::tr("{app} — входяща връзка", {{"app", appenv::APP_NAME}}));
    setWindowFlag(Qt::WindowStaysOnTopHint);
    setMinimumWidth(420);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);

    const QString name = peer.value(QStringLiteral("name")).toString();
    auto* heading = wrapped(name.isEmpty() ? i18n::tr("Непознат компютър") : name);
    // The other side chose the name: plain text, never markup. Sized like a level-3 heading.
    heading->setTextFormat(Qt::PlainText);
    heading->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 700;"));
    layout->addWidget(heading);

    // Read through QVariant so that a code sent as a JSON number also gives its digits; toString()
    // on the JSON value would return an empty string for a number.
    const QString code = models::pretty(peer.value(QStringLiteral("code")).toVariant().toString());
    auto* code_label = new QLabel(code);
    code_label->setObjectName(QStringLiteral("Code"));
    code_label->setTextFormat(Qt::PlainText);
    code_label->setAlignment(Qt::AlignCenter);
    code_label->setAccessibleName(i18n::tr("Код на другия компютър"));
    code_label->setAccessibleDescription(code);
    layout->addWidget(code_label);

    layout->addWidget(
        wrapped(i18n::tr("иска да вижда и управлява този компютър. Позволявате ли?")));
    m_countdown = new QLabel;
    m_countdown->setObjectName(QStringLiteral("Muted"));
    layout->addWidget(m_countdown);

    auto* row = new QHBoxLayout;
    auto* refuse = button(i18n::tr("Откажи"), "Danger");
    auto* view = button(i18n::tr("Само гледане"));
    auto* allow = button(i18n::tr("Позволи"), "Primary");
    // Enter answers "Позволи" wherever the focus is.
    refuse->setAutoDefault(false);
    view->setAutoDefault(false);
    allow->setDefault(true);
    row->addWidget(refuse);
    row->addStretch(1);
    row->addWidget(view);
    row->addWidget(allow);
    layout->addLayout(row);
    connect(refuse, &QPushButton::clicked, this, &QDialog::reject);
    connect(view, &QPushButton::clicked, this, [this] { _answer(QStringLiteral("view")); });
    connect(allow, &QPushButton::clicked, this, [this] { _answer(QStringLiteral("control")); });

    m_timer.setInterval(step_ms);
    connect(&m_timer, &QTimer::timeout, this, &IncomingDialog::_tick);
    // Started before the first _tick(), because that call may already stop it: with `seconds` 0 it
    // shows 0, brings m_left to -1 and ends the countdown. In the other order the timer would run
    // on.
    m_timer.start();
    _tick();
    dialogs::fit(*this);
}

// Shows the value, then lowers it, so m_left is one less than the number on screen. From 60, the
// constructor shows 60, the 60th timeout shows 0 and leaves -1, and only then is the dialog
// refused: 60 steps in all.
void IncomingDialog::_tick() {
    m_countdown->setText(
        i18n::tr("Без отговор връзката се отказва след {n} сек.", {{"n", m_left}}));
    --m_left;
    if (m_left >= 0)
        return;
    m_timer.stop();
    // Out of time before it was even shown: refuse once its event loop runs.
    if (isVisible())
        reject();
    else
        QTimer::singleShot(0, this, &QDialog::reject);
}

void IncomingDialog::_answer(const QString& choice) {
    // Set before accept(), whose signals may lead straight to a reader of choice().
    m_choice = choice;
    accept();
}

// accept() and reject() both end here, so the countdown stops whichever way the dialog is
// answered. left() then keeps its value from that moment, and no late tick can refuse a dialog
// already answered.
void IncomingDialog::done(int result) {
    m_timer.stop();
    QDialog::done(result);
}

// --- Password prompt ---------------------------------------------------------------------

PasswordPrompt::PasswordPrompt(const QString& host_name, QWidget* parent) : QDialog(parent) {
    dialogs::dress(*this, i18n::tr("{app} — парола", {{"app", appenv::APP_NAME}}));
    setMinimumWidth(380);
    auto* layout = new QVBoxLayout(this);

    // The host's name comes from the other computer: plain text.
    auto* text =
        wrapped(i18n::tr("„{name}“ е с парола за достъп без одобрение.", {{"name", host_name}}));
    text->setTextFormat(Qt::PlainText);
    layout->addWidget(text);

    m_password = hidden_field(i18n::tr("Парола"));
    layout->addWidget(m_password);
    m_remember = new QCheckBox(i18n::tr("Запомни за този код"));
    m_remember->setAccessibleName(m_remember->text());
    layout->addWidget(m_remember);

    auto* buttons = dialogs::ok_cancel(i18n::tr("Свържи"));
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    m_password->setFocus();
    dialogs::fit(*this);
}

QString PasswordPrompt::password() const {
    return m_password->text();
}

bool PasswordPrompt::remember() const {
    return m_remember->isChecked();
}

// --- Setting the access password ---------------------------------------------------------

SetPasswordDialog::SetPasswordDialog(bool has_password, QWidget* parent) : QDialog(parent) {
    dialogs::dress(*this, i18n::tr("Достъп без одобрение"));
    setMinimumWidth(420);
    auto* layout = new QVBoxLayout(this);

    layout->addWidget(wrapped(
        i18n::tr("С парола другият компютър се свързва и без някой да натисне „Позволи“ тук — "
                 "например за поддръжка, когато вас ви няма. Паролата не се праща на сървъра. "
                 "Изберете дълга парола (поне 8 знака).")));
    m_password = hidden_field(i18n::tr("Нова парола"));
    m_again = hidden_field(i18n::tr("Още веднъж"));
    layout->addWidget(m_password);
    layout->addWidget(m_again);
    m_error = wrapped(QString());
    m_error->setObjectName(QStringLiteral("Error"));
    layout->addWidget(m_error);

    auto* row = new QHBoxLayout;
    if (has_password) {
        auto* remove = button(i18n::tr("Махни паролата"), "Danger");
        // With auto-default on, this button would answer Enter whenever it had the focus; with it
        // off, Enter stays with the save button.
        remove->setAutoDefault(false);
        row->addWidget(remove);
        connect(remove, &QPushButton::clicked, this, [this] {
            // Both this button and a successful save end in Accepted, so cleared() has to be asked
            // before password() is used. The fields aren't checked on this path.
            m_cleared = true;
            accept();
        });
    }
    row->addStretch(1);
    auto* cancel = button(i18n::tr("Отказ"));
    cancel->setAutoDefault(false);
    auto* save = button(i18n::tr("Запази"), "Primary");
    save->setDefault(true);
    row->addWidget(cancel);
    row->addWidget(save);
    layout->addLayout(row);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save, &QPushButton::clicked, this, &SetPasswordDialog::_save);
    dialogs::fit(*this);
}

QString SetPasswordDialog::password() const {
    return m_password->text();
}

// Stands between the save button and accept(): on a failed check the dialog stays open with a
// message and the fields untouched. Length comes first, so two short passwords that also differ
// get the length message. Seven emoji of two UTF-16 units each make a size() of 14 but count as 7
// here, and are turned down.
void SetPasswordDialog::_save() {
    const QString password = m_password->text();
    // Characters, not UTF-16 units: a letter outside the basic plane counts once.
    if (password.toUcs4().size() < MIN_LENGTH) {
        m_error->setText(i18n::tr("Паролата е твърде кратка (поне 8 знака)."));
        return;
    }
    if (password != m_again->text()) {
        m_error->setText(i18n::tr("Двете пароли не съвпадат."));
        return;
    }
    m_error->clear();
    accept();
}
