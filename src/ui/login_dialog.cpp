/*
 * Signs a user in step by step and registers this device. submit() runs the step of the page on
 * show: the login first, then the second-factor code if the service wants one. Both ways lead to
 * token_step(), which trades the token for a refresh token and accepts the dialog. The service
 * calls go through _run, which drops an answer once the dialog is gone or its round has ended.
 * m_busy keeps submit() to one step at a time, and m_challenge_id and m_login_email carry values
 * between steps.
 */
#include "ui/login_dialog.h"

#include "app/appenv.h"
#include "app/i18n.h"
#include "app/workers.h"
#include "service/api.h"
#include "service/device.h"
#include "ui/icons.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHostInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include <type_traits>

namespace {

constexpr int MIN_WIDTH = 400;
// The values are indexes in m_pages, so the pages must be added in this order.
enum Page { CREDENTIALS = 0, SECOND_FACTOR = 1 };

// The methods the service offers, in their fixed order; a recovery code is always possible.
void fill_methods(QComboBox* box, const QJsonObject& offered) {
    // The first item added becomes the current one, so "totp" is preselected when both are
    // offered. Only a JSON true counts as offered; a missing key or a 1 does not. With nothing
    // offered the recovery code stands alone.
    box->clear();
    if (offered.value(QStringLiteral("totp")) == QJsonValue(true))
        box->addItem(i18n::tr("Приложение за кодове"), QStringLiteral("totp"));
    if (offered.value(QStringLiteral("email")) == QJsonValue(true))
        box->addItem(i18n::tr("Код по имейл"), QStringLiteral("email"));
    box->addItem(i18n::tr("Резервен код"), QStringLiteral("recovery"));
}

// A form label level with the middle of its field: QFormLayout keeps a label near the top of a
// row unless the label may grow, and the theme's fields are much taller than a line of text.
QLabel* field_label(const QString& text, QWidget* field) {
    auto* label = new QLabel(text);
    label->setBuddy(field);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    return label;
}

// `error` must hold an exception, since rethrowing a null pointer is undefined. An ApiError brings
// its own text, another std::exception shows its what(), and anything else shows as "?".
QString failure_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ApiError& e) {
        return e.text();
    } catch (const std::exception& e) {
        return i18n::tr("Грешка: {e}", {{"e", QString::fromUtf8(e.what())}});
    } catch (...) {
        return i18n::tr("Грешка: {e}", {{"e", QStringLiteral("?")}});
    }
}

} // namespace

LoginDialog::LoginDialog(Api& api, const QString& machine_id, const QString& email, QWidget* parent)
    : QDialog(parent), m_api(api), m_machine_id(machine_id) {
    setObjectName(QStringLiteral("Window"));
    setWindowTitle(i18n::tr("{app} — вход", {{"app", appenv::APP_NAME}}));
    setWindowIcon(icons::app_icon());
    setMinimumWidth(MIN_WIDTH);

    auto* heading = new QLabel(this);
    heading->setWordWrap(true);
    // Rich text is needed for the h3 tag, so the name and the sentence are escaped; the host is
    // filled in before that and is escaped with its sentence.
    heading->setTextFormat(Qt::RichText);
    heading->setText(
        QStringLiteral("<h3>") + appenv::APP_NAME.toHtmlEscaped() + QStringLiteral("</h3>") +
        i18n::tr("Влезте с профила си в Quorl ({host}).", {{"host", api.host()}}).toHtmlEscaped());

    auto* credentials = new QWidget;
    auto* credentials_form = new QFormLayout(credentials);
    credentials_form->setContentsMargins(0, 0, 0, 0);
    m_email_field = new QLineEdit(email);
    m_email_field->setPlaceholderText(i18n::tr("име@фирма.bg"));
    m_email_field->setAccessibleName(i18n::tr("Имейл"));
    credentials_form->addRow(field_label(i18n::tr("Имейл"), m_email_field), m_email_field);
    m_password_field = new QLineEdit;
    m_password_field->setEchoMode(QLineEdit::Password);
    m_password_field->setAccessibleName(i18n::tr("Парола"));
    credentials_form->addRow(field_label(i18n::tr("Парола"), m_password_field), m_password_field);

    auto* second = new QWidget;
    m_second_form = new QFormLayout(second);
    m_second_form->setContentsMargins(0, 0, 0, 0);
    auto* note = new QLabel(i18n::tr("Профилът е с двустепенна защита."));
    note->setWordWrap(true);
    m_second_form->addRow(note);
    m_methods = new QComboBox;
    m_methods->setAccessibleName(i18n::tr("Начин"));
    m_second_form->addRow(field_label(i18n::tr("Начин"), m_methods), m_methods);
    m_code_field = new QLineEdit;
    m_code_field->setPlaceholderText(i18n::tr("123456"));
    m_code_field->setAccessibleName(i18n::tr("Код"));
    m_second_form->addRow(field_label(i18n::tr("Код"), m_code_field), m_code_field);
    m_email_button = new QPushButton(i18n::tr("Изпрати код по имейл"));
    m_email_button->setAccessibleName(i18n::tr("Изпрати код по имейл"));
    m_email_button->setAutoDefault(false); // Enter always means OK, never another code
    m_second_form->addRow(QString(), m_email_button);

    m_pages = new QStackedWidget(this);
    m_pages->addWidget(credentials);
    m_pages->addWidget(second);

    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("Error"));
    m_error->setWordWrap(true);
    m_error->setTextFormat(Qt::PlainText); // the service's texts are never markup
    m_error->hide();

    // Own buttons rather than the box's standard ones: their object names pick the theme's
    // rules from the start, and the style adds no icons of its own.
    m_ok = new QPushButton(i18n::tr("Вход"));
    m_ok->setObjectName(QStringLiteral("Primary"));
    m_ok->setAccessibleName(i18n::tr("Вход"));
    m_ok->setDefault(true);
    m_cancel = new QPushButton(i18n::tr("Отказ"));
    m_cancel->setAccessibleName(i18n::tr("Отказ"));
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(m_ok, QDialogButtonBox::AcceptRole);
    buttons->addButton(m_cancel, QDialogButtonBox::RejectRole);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addWidget(m_pages);
    layout->addWidget(m_error);
    layout->addWidget(buttons);

    // OK runs the next step; only a completed sign-in accepts.
    connect(buttons, &QDialogButtonBox::accepted, this, &LoginDialog::submit);
    connect(buttons, &QDialogButtonBox::rejected, this, &LoginDialog::reject);
    connect(m_methods, &QComboBox::currentIndexChanged, this, &LoginDialog::update_email_button);
    connect(m_email_button, &QPushButton::clicked, this, &LoginDialog::send_email_code);

    // Needs the pages and the layout in place, as it resizes the dialog to fit. The focus then
    // goes to the first field still to fill: the password when an email was given.
    show_page(CREDENTIALS);
    (email.isEmpty() ? m_email_field : m_password_field)->setFocus();
}

// accept() and reject() both end here. A dropped answer can no longer clear the busy state or free
// the email button, so both are reset now.
void LoginDialog::done(int result) {
    ++m_round; // answers still on their way belong to the round that ends here
    set_busy(false);
    m_email_button->setEnabled(true);
    QDialog::done(result);
}

template <class Job, class Done>
void LoginDialog::_run(Job job, Done on_done, std::function<void(std::exception_ptr)> on_failed) {
    using Result = std::invoke_result_t<Job>;
    // The callbacks passed in hold a bare `this`, so open() must be true before one runs: `self`
    // is null once the dialog is deleted, and the round differs once it was closed. A call begun
    // in round 0 and then cancelled finds m_round at 1, and its answer is dropped.
    const QPointer<LoginDialog> self(this);
    const int round = m_round;
    const auto open = [self, round] { return self && self->m_round == round; };
    workers::run_async(
        std::move(job),
        [open, on_done = std::move(on_done)](Result result) {
            if (open())
                on_done(std::move(result));
        },
        [open, on_failed = std::move(on_failed)](std::exception_ptr error) {
            if (open())
                on_failed(error);
        });
}

void LoginDialog::submit() {
    if (m_busy)
        return;
    show_message({});
    // The jobs get copies of the field texts and a pointer to the Api, not `this`, so the widgets
    // are read here and not inside a job. The Api must outlive a job still running when the dialog
    // closes.
    Api* api = &m_api;
    if (m_pages->currentIndex() == CREDENTIALS) {
        // Spaces round the email are dropped; those in the password may belong to it and stay.
        const QString email = m_email_field->text().trimmed();
        const QString password = m_password_field->text();
        if (email.isEmpty() || password.isEmpty()) {
            show_message(i18n::tr("Попълнете имейл и парола."));
            return;
        }
        // The email field stays editable during the call, so the address really sent is kept for
        // token_step().
        m_login_email = email;
        set_busy(true);
        _run([api, email, password] { return api->login(email, password); },
             [this](const LoginResult& result) { on_login(result); },
             [this](std::exception_ptr error) { call_failed(error); });
        return;
    }
    const QString code = m_code_field->text().trimmed();
    if (code.isEmpty()) {
        show_message(i18n::tr("Въведете кода."));
        return;
    }
    set_busy(true);
    // Success moves on with the busy state still set, and token_step() either clears it or
    // continues under it. After a failure the page and the challenge stay, so another code can be
    // tried.
    _run([api, challenge = m_challenge_id, method = m_methods->currentData().toString(),
          code] { return api->verify_2fa(challenge, method, code); },
         [this](const QString& token) { token_step(token); },
         [this](std::exception_ptr error) { call_failed(error); });
}

void LoginDialog::on_login(const LoginResult& result) {
    set_busy(false);
    // Cleared once the login has succeeded; after a failed call the password stays in the field
    // for another try.
    m_password_field->clear();
    if (!result.needs_2fa()) {
        token_step(result.token);
        return;
    }
    m_challenge_id = result.challenge_id;
    // Without a list of methods the box offers the recovery code alone.
    fill_methods(m_methods, result.methods.value_or(QJsonObject()));
    show_page(SECOND_FACTOR);
    m_ok->setText(i18n::tr("Потвърди"));
    m_ok->setAccessibleName(i18n::tr("Потвърди"));
    update_email_button();
    m_code_field->setFocus();
}

void LoginDialog::token_step(const QString& token) {
    // Both sign-in paths can arrive here with an empty token; there is then nothing to register
    // with, and the user stays on the page shown.
    if (token.isEmpty()) {
        set_busy(false);
        show_message(i18n::tr("Сървърът не върна достъп. Опитайте пак."));
        return;
    }
    const QString email = m_login_email;
    const QString name = Device::registration_name(QHostInfo::localHostName());
    set_busy(true);
    _run([api = &m_api, token, name,
          machine = m_machine_id] { return api->register_user_device(token, name, machine); },
         [this, email](const QString& refresh) {
             set_busy(false);
             // Both results are stored before accept(), so whoever reacts to the acceptance finds
             // them in place.
             m_email = email;
             m_refresh_token = refresh;
             accept();
         },
         [this](std::exception_ptr error) { call_failed(error); });
}

void LoginDialog::send_email_code() {
    show_message({});
    // Blocks further mail requests but leaves m_busy alone, so a code can be confirmed while this
    // call runs. Both callbacks free the button, so another code can be asked for later.
    m_email_button->setEnabled(false);
    _run([api = &m_api, challenge = m_challenge_id] { return api->send_2fa_email(challenge); },
         [this](const QString& text) {
             m_email_button->setEnabled(true);
             show_message(text, true);
         },
         [this](std::exception_ptr error) {
             m_email_button->setEnabled(true);
             show_message(failure_text(error));
         });
}

void LoginDialog::update_email_button() {
    // With no method selected the data is empty and the row is hidden.
    m_second_form->setRowVisible(m_email_button,
                                 m_methods->currentData().toString() == QLatin1String("email"));
}

void LoginDialog::show_page(int index) {
    // The hidden page gives up its height, so that the short first page has no gap below it.
    for (int i = 0; i < m_pages->count(); ++i)
        m_pages->widget(i)->setSizePolicy(
            QSizePolicy::Preferred, i == index ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    m_pages->setCurrentIndex(index);
    adjustSize();
}

// Cancel stays enabled, so the user can leave a slow call; done() then makes its answer void.
void LoginDialog::set_busy(bool on) {
    m_busy = on;
    m_ok->setEnabled(!on);
    setCursor(on ? Qt::WaitCursor : Qt::ArrowCursor);
}

void LoginDialog::call_failed(std::exception_ptr error) {
    set_busy(false);
    show_message(failure_text(error));
}

// One label serves errors and good news, and an empty text clears and hides it. The restyling is
// needed only when the kind changes, for instance from a failed mail request to one that worked.
void LoginDialog::show_message(const QString& text, bool ok) {
    const QString style = ok ? QStringLiteral("Ok") : QStringLiteral("Error");
    if (m_error->objectName() != style) {
        m_error->setObjectName(style);
        // Object names pick style-sheet rules only when the widget is polished anew.
        m_error->style()->unpolish(m_error);
        m_error->style()->polish(m_error);
    }
    m_error->setText(text);
    m_error->setVisible(!text.isEmpty()); // an empty label would leave a gap above the buttons
}
