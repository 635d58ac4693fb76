/*
 * Asks the person at this computer whether a staff member may connect, and refuses by itself when
 * the countdown ends. The constructor builds the texts from the peer's invitation, wires the three
 * answers and starts the timer. Allowing and view only both accept the dialog, so the accepted
 * result alone does not tell them apart: the recorded choice does. Every ending passes through
 * done(), which stops the countdown.
 */
#include "ui/support/support_approval.h"

#include "app/appenv.h"
#include "app/i18n.h"
#include "ui/dialogs.h"
#include "ui/files/shared.h"
#include "ui/support/support_texts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Names, the organisation and the note come from the service: plain text, never markup.
using support_texts::label;

QPushButton* answer(const QString& text, const char* style = nullptr) {
    QPushButton* b = ui_files::button(text, nullptr, style);
    b->setAutoDefault(false); // Enter answers "Разреши" wherever the focus is
    return b;
}

} // namespace

SupportApproval::SupportApproval(const QJsonObject& peer, int seconds, QWidget* parent, int step_ms)
    : QDialog(parent), m_left(seconds) {
    dialogs::dress(*this, i18n::tr("{app} — входяща връзка", {{"app", appenv::APP_NAME}}));
    setWindowFlag(Qt::WindowStaysOnTopHint);
    setMinimumWidth(460);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);

    const QJsonObject invite = peer.value(QStringLiteral("invite")).toObject();
    const QString org = support_texts::org_of(invite);
    QString name = support_texts::staff_of(invite, peer.value(QStringLiteral("name")).toString());
    if (name.isEmpty())
        name = i18n::tr("Служител");

    m_title = ui_files::heading(i18n::tr("{name} от {org}", {{"name", name}, {"org", org}}));
    layout->addWidget(m_title);
    layout->addWidget(
        label(i18n::tr("иска да вижда и управлява този компютър, за да ви помогне.")));

    const QString message = invite.value(QStringLiteral("message")).toString();
    // The note's label is created only when the invitation carries a message.
    if (!message.isEmpty()) {
        m_message = label(QStringLiteral("„") + message + QStringLiteral("“"), "Muted");
        layout->addWidget(m_message);
    }

    const QString bullet = QStringLiteral("• ");
    m_note = label(
        bullet + i18n::tr("Служителят ще вижда екрана ви и ще движи мишката и клавиатурата.") +
            QLatin1Char('\n') + bullet +
            i18n::tr("„Само гледане“ — вижда, но не може да натиска нищо.") + QLatin1Char('\n') +
            bullet +
            i18n::tr("Спирате по всяко време от лентата горе или като затворите програмата.") +
            QLatin1Char('\n') + bullet +
            i18n::tr("Нищо не се записва; връзката е директна и криптирана. {org} пази само кой и "
                     "кога (дневник).",
                     {{"org", org}}),
        "Muted");
    layout->addWidget(m_note);

    m_countdown = label(QString(), "Muted");
    layout->addWidget(m_countdown);

    auto* row = new QHBoxLayout;
    auto* refuse = answer(i18n::tr("Откажи"), "Danger");
    auto* view = answer(i18n::tr("Само гледане"));
    auto* allow = answer(i18n::tr("Разреши"), "Primary");
    allow->setDefault(true);
    row->addWidget(refuse);
    row->addStretch(1);
    row->addWidget(view);
    row->addWidget(allow);
    layout->addLayout(row);
    connect(refuse, &QPushButton::clicked, this, &QDialog::reject);
    // The choice is recorded before accept(), so it is already there for whatever reacts to the
    // dialog closing. Refusing leaves it untouched.
    connect(view, &QPushButton::clicked, this, [this] {
        m_choice = QStringLiteral("view");
        accept();
    });
    connect(allow, &QPushButton::clicked, this, [this] {
        m_choice = QStringLiteral("control");
        accept();
    });

    // The countdown goes down by one per step, so the number shown means seconds only when step_ms
    // is 1000.
    m_timer.setInterval(step_ms);
    connect(&m_timer, &QTimer::timeout, this, &SupportApproval::_tick);
    m_timer.start();
    // Shows the first number at once instead of after a full step. It has to follow start(): with
    // `seconds` at 0 this call already stops the timer, and starting afterwards would set it
    // running again.
    _tick();
    dialogs::fit(*this);
}

// Shows the current number, then counts down. With 3 seconds it shows 3 while the dialog is built,
// then 2, 1 and 0 on the following steps; showing 0 takes the counter to -1 and refuses, three
// steps after the start.
void SupportApproval::_tick() {
    m_countdown->setText(
        i18n::tr("Без отговор връзката се отказва след {n} сек.", {{"n", m_left}}));
    if (--m_left >= 0)
        return;
    m_timer.stop();
    // Run out before the dialog was shown: it refuses once its event loop runs.
    QTimer::singleShot(0, this, &QDialog::reject);
}

// accept() and reject() both end up here, so an answered dialog gets no further ticks.
void SupportApproval::done(int result) {
    m_timer.stop();
    QDialog::done(result);
}
