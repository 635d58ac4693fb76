#pragma once
// The small dialogs between a session and a person: the host's approval question with its
// countdown, the viewer's password prompt and the dialog that sets or removes this computer's
// access password. They only collect an answer; the controller opens them and acts on it.
// GUI thread.

#include <QDialog>
#include <QDialogButtonBox>
#include <QJsonObject>
#include <QString>
#include <QTimer>

#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace dialogs {
// What every dialog of the program wears: the object name "Window" that the style sheet picks,
// the application icon and its title.
void dress(QWidget& window, const QString& title);
// Sizes a window built with word-wrapped texts to its minimum width and the height its layout
// needs there; otherwise Qt sizes the height for a narrower guess and spreads the rest as gaps.
void fit(QWidget& window);
// One of a button box's buttons with our text (also its accessible name), no icon, and the style
// name `style` when given.
QPushButton* relabel(QDialogButtonBox& box, QDialogButtonBox::StandardButton which,
                     const QString& text, const char* style = nullptr);
// OK with `ok_text` (style "Primary") and Cancel reading "Отказ"; the caller connects them.
QDialogButtonBox* ok_cancel(const QString& ok_text);
} // namespace dialogs

// The approval question, answered by "Позволи" (control), "Само гледане" (view) or refusing.
class IncomingDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int COUNTDOWN_STEP_MS = 1000;

    // `peer`: the other side's "name" and "code". The countdown shows `seconds` at once and one
    // less every `step_ms`; below zero the dialog refuses itself.
    explicit IncomingDialog(const QJsonObject& peer, int seconds = 60, QWidget* parent = nullptr,
                            int step_ms = COUNTDOWN_STEP_MS);

    // "control" or "view" once accepted; absent when refused, closed or timed out.
    const std::optional<QString>& choice() const { return m_choice; }
    // The countdown; below 0 only when the time ran out.
    int left() const { return m_left; }

    void done(int result) override;

private:
    void _tick();
    void _answer(const QString& choice);

    std::optional<QString> m_choice;
    int m_left;
    QTimer m_timer;
    QLabel* m_countdown = nullptr;
};

// On the viewer: the host asks for its access password.
class PasswordPrompt : public QDialog {
    Q_OBJECT
public:
    explicit PasswordPrompt(const QString& host_name, QWidget* parent = nullptr);

    QString password() const;
    // "Запомни за този код" is ticked.
    bool remember() const;

private:
    QLineEdit* m_password = nullptr;
    QCheckBox* m_remember = nullptr;
};

// Sets a new access password for this computer, or removes the one that is set.
class SetPasswordDialog : public QDialog {
    Q_OBJECT
public:
    // Characters a new password needs at least.
    static constexpr int MIN_LENGTH = 8;

    // The remove button is offered only when `has_password`.
    explicit SetPasswordDialog(bool has_password, QWidget* parent = nullptr);

    // The user chose to remove the password.
    bool cleared() const { return m_cleared; }
    // The new password (the first field).
    QString password() const;

private:
    void _save();

    bool m_cleared = false;
    QLineEdit* m_password = nullptr;
    QLineEdit* m_again = nullptr;
    QLabel* m_error = nullptr;
};
