#pragma once
// The quick-support question for each incoming connection: which staff member of which
// organisation wants in, with its 60-second countdown; allow control, view only, or refuse.
// It only collects the answer; the quick-support controller acts on it. GUI thread.

#include <QDialog>
#include <QJsonObject>
#include <QString>
#include <QTimer>

#include <optional>

class QLabel;

class SupportApproval : public QDialog {
    Q_OBJECT
public:
    static constexpr int COUNTDOWN_STEP_MS = 1000;

    // `peer`: the session's peer record ("name") with the invitation under "invite". The
    // countdown shows `seconds` at once and one less every `step_ms`; below zero the dialog
    // refuses itself.
    explicit SupportApproval(const QJsonObject& peer, int seconds = 60, QWidget* parent = nullptr,
                             int step_ms = COUNTDOWN_STEP_MS);

    // "control" or "view" once accepted; absent when refused, closed or timed out.
    const std::optional<QString>& choice() const { return m_choice; }
    // The countdown; below 0 only when the time ran out.
    int left() const { return m_left; }
    QLabel* title_label() const { return m_title; }
    QLabel* message_label() const { return m_message; }
    QLabel* note_label() const { return m_note; }
    QLabel* countdown_label() const { return m_countdown; }

    void done(int result) override;

private:
    void _tick();

    std::optional<QString> m_choice;
    int m_left;
    QTimer m_timer;
    QLabel* m_title = nullptr;
    QLabel* m_message = nullptr;
    QLabel* m_note = nullptr;
    QLabel* m_countdown = nullptr;
};
