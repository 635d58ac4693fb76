#pragma once
// The quick-support window: this computer's temporary code, the invitation (found or typed), the
// status of the connection and the way out. It only shows and asks; the quick-support controller
// acts on its signals. Closing it ends the whole program. GUI thread.

#include <QJsonObject>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

class SupportWindow : public QWidget {
    Q_OBJECT
public:
    explicit SupportWindow(QWidget* parent = nullptr);

    // The nine digits, shown in groups of three; empty shows "— — —".
    void set_code(const QString& code);
    void set_status(const QString& text);
    // A token found at start: in the field, the row hidden, the invite label saying so.
    void set_found_token(const QString& token);
    // With an invitation: who calls and from where, the row hidden. Without: `error` (may be
    // empty) and the row shown, so the code can be typed.
    void set_invite(const std::optional<QJsonObject>& invite, const QString& error = {});
    // A file arrived: its folder can be opened from here.
    void set_received(const QString& path);

    QLabel* code_label() const { return m_code; }
    QLabel* invite_label() const { return m_invite; }
    QLabel* invite_note() const { return m_invite_note; }
    QWidget* token_row() const { return m_token_row; }
    QLineEdit* token_field() const { return m_token; }
    QPushButton* join_button() const { return m_join; }
    QLabel* status_label() const { return m_status; }
    QPushButton* folder_button() const { return m_folder; }
    QPushButton* close_button() const { return m_close; }

Q_SIGNALS:
    // The typed code, eight upper-case letters and digits.
    void join_requested(const QString& token);
    void folder_requested(const QString& path);
    // The window was closed: the program ends.
    void quit_requested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _join_typed();
    void _refit();

    QLabel* m_code = nullptr;
    QLabel* m_invite = nullptr;
    QLabel* m_invite_note = nullptr;
    QWidget* m_token_row = nullptr;
    QLineEdit* m_token = nullptr;
    QPushButton* m_join = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_folder = nullptr;
    QPushButton* m_close = nullptr;
    QString m_received;
};
