/*
 * Asks the user about each file the other side offers and passes the answer to the session's file
 * link. An offer opens an IncomingFileDialog, which counts down by itself; its finished signal,
 * whatever caused it, leads to _answered(), which accepts or rejects by id. OfferAsker keeps the
 * open dialogs by id so that it can close one when its transfer is cancelled or fails, or all of
 * them when the session ends.
 */
#include "ui/files/incoming_file.h"

#include "app/appenv.h"
#include "app/i18n.h"
#include "session/session.h"
#include "transfer/file_link.h"
#include "transfer/naming.h"
#include "ui/files/shared.h"
#include "ui/icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

IncomingFileDialog::IncomingFileDialog(const QString& who, const QJsonObject& offer, int seconds,
                                       QWidget* parent, int step_ms)
    : QDialog(parent), m_id(offer.value(QStringLiteral("id")).toInteger()), m_left(seconds) {
    setObjectName(QStringLiteral("Window"));
    setWindowTitle(i18n::tr("{app} — входящ файл", {{"app", appenv::APP_NAME}}));
    setWindowIcon(icons::app_icon());
    setWindowFlag(Qt::WindowStaysOnTopHint);
    setMinimumWidth(440);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    layout->addWidget(ui_files::heading(i18n::tr("{name} ви праща файл", {{"name", who}})));

    auto* file = ui_files::plain(new QLabel(
        offer.value(QStringLiteral("name")).toString() + QStringLiteral(" (") +
            files::human_size(offer.value(QStringLiteral("size")).toInteger()) + QLatin1Char(')'),
        this));
    file->setWordWrap(true);
    file->setStyleSheet(QStringLiteral("font-weight: 600;"));
    layout->addWidget(file);

    auto* note = ui_files::plain(new QLabel(
        i18n::tr("Ако приемете, файлът се запазва в папка „{folder}“. Отваряйте само файлове, "
                 "които очаквате.",
                 {{"folder", ui_files::folder_text()}}),
        this));
    note->setObjectName(QStringLiteral("Muted"));
    note->setWordWrap(true);
    layout->addWidget(note);

    m_countdown = ui_files::plain(new QLabel(this));
    m_countdown->setObjectName(QStringLiteral("Muted"));
    layout->addWidget(m_countdown);

    auto* buttons = new QHBoxLayout;
    auto* refuse = ui_files::button(i18n::tr("Откажи"), this, "Danger");
    connect(refuse, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(refuse);
    buttons->addStretch(1);
    auto* take = ui_files::button(i18n::tr("Приеми"), this, "Primary");
    connect(take, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(take);
    layout->addLayout(buttons);

    m_timer.setInterval(step_ms);
    connect(&m_timer, &QTimer::timeout, this, &IncomingFileDialog::_tick);
    m_timer.start();
    _tick();
}

// From 2, the texts read 2, 1, 0; the call that shows 0 leaves m_left at -1 and refuses. That
// negative value is what _answered() later takes for a timeout.
void IncomingFileDialog::_tick() {
    m_countdown->setText(i18n::tr("Без отговор файлът се отказва след {n} сек.", {{"n", m_left}}));
    if (--m_left < 0)
        reject();
}

void IncomingFileDialog::done(int result) {
    // Without this the timer could go on until the dialog is deleted, lowering m_left after the
    // user's answer and refusing again.
    m_timer.stop();
    QDialog::done(result);
}

// `who` is a function called for each offer, so a question carries the name as it is at that
// moment, not as it was at construction.
OfferAsker::OfferAsker(SessionBase* session, std::function<QString()> who, QWidget* parent,
                       QuestionTiming timing)
    : QObject(parent), m_session(session), m_who(std::move(who)), m_parent(parent),
      m_timing(timing) {
    connect(session, &SessionBase::file_offer, this, &OfferAsker::_ask);
    connect(session, &SessionBase::file_changed, this, &OfferAsker::_changed);
    connect(session, &SessionBase::ended, this, &OfferAsker::_ended);
}

OfferAsker::OfferAsker(SessionBase* session, const QString& who, QWidget* parent,
                       QuestionTiming timing)
    : OfferAsker(
          session, [who] { return who; }, parent, timing) {}

OfferAsker::~OfferAsker() {
    // Nobody is left to pass an answer on.
    for (const QPointer<IncomingFileDialog>& dialog : std::as_const(m_open))
        if (dialog) {
            // Cut off first, so that nothing the dialog emits while it is being deleted can reach
            // an asker that is in its own destructor.
            dialog->disconnect(this);
            delete dialog.data();
        }
}

void OfferAsker::_ask(const QJsonObject& offer) {
    auto* dialog =
        new IncomingFileDialog(m_who(), offer, m_timing.seconds, m_parent, m_timing.step_ms);
    m_open.insert(dialog->id(), dialog);
    connect(dialog, &QDialog::finished, this,
            [this, dialog](int result) { _answered(dialog, result); });
    ui_files::present(dialog);
}

void OfferAsker::_answered(IncomingFileDialog* dialog, int result) {
    const qint64 id = dialog->id();
    // _changed() and _ended() take the entry out before closing the dialog, and a repeated id may
    // have put a newer dialog in its place, so the entry is removed only if it still holds this
    // dialog.
    if (m_open.value(id) == dialog)
        m_open.remove(id);
    // Deleted later because this runs inside the dialog's own finished signal; left() also has to
    // stay readable below.
    dialog->deleteLater();
    // With the session or its file link gone, the answer is dropped.
    files::FileLink* link = m_session ? m_session->files() : nullptr;
    if (!link)
        return;
    if (result == QDialog::Accepted)
        link->accept(id);
    else
        link->reject(id,
                     dialog->left() >= 0 ? QStringLiteral("declined") : QStringLiteral("timeout"));
}

void OfferAsker::_changed(const QJsonObject& snapshot) {
    const QString state = snapshot.value(QStringLiteral("state")).toString();
    if (snapshot.value(QStringLiteral("dir")).toString() != QLatin1String("in") ||
        (state != QLatin1String("cancelled") && state != QLatin1String("error")))
        return;
    // The transfer has ended, so the refusal that closing sends is ignored by the engine.
    if (const QPointer<IncomingFileDialog> dialog =
            m_open.take(snapshot.value(QStringLiteral("id")).toInteger()))
        dialog->reject();
}

void OfferAsker::_ended() {
    // Emptied first: reject() leads through finished to _answered(), which works on m_open, so the
    // loop runs over a separate container that can't change under it.
    const auto open = std::exchange(m_open, {});
    for (const QPointer<IncomingFileDialog>& dialog : open)
        if (dialog)
            dialog->reject();
}
