/*
 * Builds the quick-support window from top to bottom and keeps its rows in step with what is known
 * of the invitation. The invite label and the typing row trade places: a found or accepted
 * invitation hides the row, a failed one brings it back. The setters that show, hide or rewrite
 * texts below the code end in _refit(), so the height follows the content. What the user does
 * leaves as signals: a checked code, the folder of received files, or the end of the program.
 */
#include "ui/support/support_window.h"

#include "app/appenv.h"
#include "app/i18n.h"
#include "ui/dialogs.h"
#include "ui/files/shared.h"
#include "ui/models/codes.h"
#include "ui/support/support_texts.h"
#include "ui/theme.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

using support_texts::label;

QPushButton* action(const QString& text, const char* style = nullptr) {
    return ui_files::button(text, nullptr, style);
}

} // namespace

SupportWindow::SupportWindow(QWidget* parent) : QWidget(parent) {
    // The application name of quick-support mode, in the interface language.
    dialogs::dress(*this, i18n::tr("Quorl Vurn — Бърза помощ"));
    setMinimumWidth(440);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 20, 22, 18);
    layout->setSpacing(10);

    layout->addWidget(ui_files::heading(i18n::tr("Бърза помощ от Quorl"), 20));
    layout->addWidget(
        label(i18n::tr("Служител на Quorl ще се свърже с този компютър, за да ви помогне. "
                       "Нищо не се инсталира; всяка връзка иска вашето „Разреши“."),
              "Muted"));
    layout->addWidget(label(i18n::tr("Вашият временен код")));

    m_code = new QLabel;
    m_code->setObjectName(QStringLiteral("Code"));
    m_code->setTextFormat(Qt::PlainText);
    m_code->setAlignment(Qt::AlignCenter);
    m_code->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_code->setMinimumHeight(78);
    m_code->setAccessibleName(i18n::tr("Вашият временен код"));
    layout->addWidget(m_code);
    // Needs m_code to exist already; the empty code puts the dashes in place until a real one
    // comes.
    set_code(QString());

    m_invite = label(QString());
    m_invite_note = label(i18n::tr("Служителят се свързва — ще видите прозорец „Разреши“."));
    // An explicit hide() outlasts the showing of the parent, so both labels stay out of sight
    // until a setter shows them.
    m_invite->hide();
    m_invite_note->hide();
    layout->addWidget(m_invite);
    layout->addWidget(m_invite_note);

    // The field and its button share one container, so that a single hide() or show() moves both.
    m_token_row = new QWidget;
    auto* row = new QHBoxLayout(m_token_row);
    row->setContentsMargins(0, 0, 0, 0);
    m_token = new QLineEdit;
    // Room for the hyphen and a few stray spaces: "KX47-PM93" is 9 characters, which leaves 3
    // spare. typed_token() strips the extras before the length is checked.
    m_token->setMaxLength(12);
    m_token->setPlaceholderText(i18n::tr("Код на поканата (от клиентската зона), напр. KX47-PM93"));
    m_token->setAccessibleName(i18n::tr("Код на поканата"));
    // The whole example shows: the field is as wide as its placeholder and its padding.
    m_token->setMinimumWidth(m_token->fontMetrics().horizontalAdvance(m_token->placeholderText()) +
                             64);
    m_join = action(i18n::tr("Свържи с поканата"));
    row->addWidget(m_token, 1);
    row->addWidget(m_join);
    layout->addWidget(m_token_row);
    connect(m_token, &QLineEdit::returnPressed, this, &SupportWindow::_join_typed);
    connect(m_join, &QPushButton::clicked, this, &SupportWindow::_join_typed);

    m_status = label(i18n::tr("Свързване с Quorl…"), "Muted");
    m_status->setAccessibleName(i18n::tr("Състояние"));
    m_status->setAccessibleDescription(m_status->text());
    layout->addWidget(m_status);

    m_folder = action(i18n::tr("Отвори папката с получените файлове"));
    m_folder->hide();
    layout->addWidget(m_folder, 0, Qt::AlignLeft);
    // The path is read at the click, not at the connection, so the button opens the newest one
    // given to set_received().
    connect(m_folder, &QPushButton::clicked, this, [this] { Q_EMIT folder_requested(m_received); });

    auto* rule = new QFrame;
    rule->setFrameShape(QFrame::NoFrame);
    rule->setFixedHeight(1);
    // The colour is read once, while the window is being built, and is fixed in this widget's own
    // style sheet.
    rule->setStyleSheet(
        QStringLiteral("background: %1;").arg(theme::token(QStringLiteral("border"))));
    layout->addWidget(rule);
    layout->addWidget(label(i18n::tr("Записва се само кой служител, кога и колко (дневник), "
                                     "не и съдържанието. Затварянето на програмата спира "
                                     "достъпа веднага."),
                            "Muted"));

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(label(QStringLiteral("v") + appenv::APP_VERSION, "Muted"));
    bottom->addStretch(1);
    m_close = action(i18n::tr("Затвори (край на достъпа)"), "Danger");
    bottom->addWidget(m_close);
    layout->addLayout(bottom);
    // Goes through close(), so the button and the window's own close control both end in
    // closeEvent().
    connect(m_close, &QPushButton::clicked, this, &QWidget::close);

    dialogs::fit(*this);
}

// Wrapped labels make the needed height depend on the width, so the width is kept and only the
// height is worked out, never below the minimum. Hidden rows take no space in the layout, so call
// this after the show() and hide() calls, not before. The window can shrink as well as grow here.
void SupportWindow::_refit() {
    // Texts come and go below the code: the window takes the height its layout needs at its
    // width, so that nothing is squeezed over the code.
    if (QLayout* l = layout(); l && l->hasHeightForWidth())
        resize(width(), std::max(minimumHeight(), l->totalHeightForWidth(width())));
    else
        adjustSize();
}

void SupportWindow::set_code(const QString& code) {
    const QString shown = code.isEmpty() ? QStringLiteral("— — —") : models::pretty(code);
    m_code->setText(shown);
    m_code->setAccessibleDescription(shown);
}

void SupportWindow::set_status(const QString& text) {
    m_status->setText(text);
    // A screen reader reads a label's description when its name is set.
    m_status->setAccessibleDescription(text);
    _refit();
}

void SupportWindow::set_found_token(const QString& token) {
    // The field is filled although its row gets hidden: if the invitation then fails, set_invite()
    // shows the row again with the code still in it, ready for another try.
    m_token->setText(token);
    m_token_row->hide();
    // Takes off the bold that an earlier set_invite() may have left on this shared label.
    m_invite->setStyleSheet(QString());
    m_invite->setText(i18n::tr("Намерена е покана ({t}) — свързване…",
                               {{"t", support_texts::grouped_token(token)}}));
    m_invite->show();
    m_invite_note->hide();
    _refit();
}

void SupportWindow::set_invite(const std::optional<QJsonObject>& invite, const QString& error) {
    // An empty object counts as no invitation and takes the error path below.
    if (invite && !invite->isEmpty()) {
        m_invite->setStyleSheet(QStringLiteral("font-weight: 700;"));
        m_invite->setText(
            i18n::tr("Покана от {name} ({org})",
                     {{"name", support_texts::staff_of(*invite, i18n::tr("служител"))},
                      {"org", support_texts::org_of(*invite)}}));
        m_invite->show();
        m_invite_note->show();
        m_token_row->hide();
        _refit();
        return;
    }
    m_invite->setStyleSheet(QString());
    m_invite->setText(error);
    // With no error text the label would be an empty line, so it is hidden and only the typing row
    // remains.
    m_invite->setVisible(!error.isEmpty());
    m_invite_note->hide();
    m_token_row->show();
    _refit();
}

void SupportWindow::set_received(const QString& path) {
    // Only the latest path is kept; once shown, the button stays for the life of the window.
    m_received = path;
    m_folder->show();
    _refit();
}

void SupportWindow::_join_typed() {
    // "kx47-pm93" becomes "KX47PM93", 8 characters, and is sent on in that form. "kx47-pm9" leaves
    // 7, so only the status changes and the field keeps what was typed for correction.
    const QString token = support_texts::typed_token(m_token->text());
    if (token.size() != support_texts::TOKEN_LENGTH) {
        set_status(i18n::tr("Кодът на поканата е 8 знака (букви и цифри)."));
        return;
    }
    Q_EMIT join_requested(token);
}

void SupportWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    // Emitted from inside the close event, so a directly connected slot runs before the window has
    // been hidden.
    Q_EMIT quit_requested();
}
