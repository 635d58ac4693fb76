#pragma once
// The question asked for each incoming file, and the asker that opens one for every offer a
// session's file engine passes on and answers the engine with the user's choice. GUI thread.

#include <QDialog>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

class QLabel;
class SessionBase;

// "{name} ви праща файл": accept or refuse, with a countdown that refuses by itself.
class IncomingFileDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int SECONDS = 120;
    static constexpr int STEP_MS = 1000;

    // `offer`: the engine's "id", "name", "size". The countdown shows `seconds` at once and one
    // less every `step_ms`; below zero the dialog refuses itself.
    IncomingFileDialog(const QString& who, const QJsonObject& offer, int seconds = SECONDS,
                       QWidget* parent = nullptr, int step_ms = STEP_MS);

    qint64 id() const { return m_id; }
    // The seconds left: 0 or more when the user answered, -1 once the countdown ran out.
    int left() const { return m_left; }

    void done(int result) override;

private:
    void _tick();

    qint64 m_id;
    int m_left;
    QTimer m_timer;
    QLabel* m_countdown = nullptr;
};

// How long a question waits; tests shorten it.
struct QuestionTiming {
    int seconds = IncomingFileDialog::SECONDS;
    int step_ms = IncomingFileDialog::STEP_MS;
};

// Asks about every incoming file of one session that needs its user's answer, one dialog per
// offer, and withdraws the question when the sender cancels or the session ends.
class OfferAsker : public QObject {
    Q_OBJECT
public:
    // `who` gives the other side's current name (a viewer learns it only with the host's "ok").
    // The dialogs are children of `parent`, which may be absent.
    OfferAsker(SessionBase* session, std::function<QString()> who, QWidget* parent = nullptr,
               QuestionTiming timing = {});
    OfferAsker(SessionBase* session, const QString& who, QWidget* parent = nullptr,
               QuestionTiming timing = {});
    ~OfferAsker() override;

    // The question open for that transfer, or null.
    IncomingFileDialog* question(qint64 id) const { return m_open.value(id); }

private:
    void _ask(const QJsonObject& offer);
    void _answered(IncomingFileDialog* dialog, int result);
    void _changed(const QJsonObject& snapshot);
    void _ended();

    QPointer<SessionBase> m_session;
    std::function<QString()> m_who;
    QPointer<QWidget> m_parent;
    QuestionTiming m_timing;
    QHash<qint64, QPointer<IncomingFileDialog>> m_open;
};
