#pragma once
// Signs a person into their account: e-mail and password, a second-factor code when the account
// asks for one, then this computer's registration as one of the account's devices, which yields
// the refresh token. The controller runs it modally and reads email() and refresh_token() after
// an accepted end. GUI thread; the service calls run as background jobs, the one place where a
// window calls the service itself.

#include <QDialog>
#include <QString>

#include <exception>
#include <functional>

class Api;
struct LoginResult;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

class LoginDialog : public QDialog {
    Q_OBJECT
public:
    LoginDialog(Api& api, const QString& machine_id, const QString& email,
                QWidget* parent = nullptr);

    // The trimmed e-mail that signed in, and the refresh token (empty unless sign-in completed).
    const QString& email() const { return m_email; }
    const QString& refresh_token() const { return m_refresh_token; }
    // A call runs: OK is disabled and the wait cursor shows.
    bool busy() const { return m_busy; }

    // Ends the round as QDialog does; answers still on their way are dropped.
    void done(int result) override;

private:
    void submit();
    void on_login(const LoginResult& result);
    void token_step(const QString& token);
    void send_email_code();
    void update_email_button();
    void show_page(int index);
    void set_busy(bool on);
    // A failed call of the busy state: busy ends and the error is shown.
    void call_failed(std::exception_ptr error);
    // The error label's text; `ok` gives it the success style instead of the error style.
    void show_message(const QString& text, bool ok = false);
    // Runs `job` as a background job; its answer reaches `on_done` or `on_failed` only while
    // this dialog exists and has not ended since.
    template <class Job, class Done>
    void _run(Job job, Done on_done, std::function<void(std::exception_ptr)> on_failed);

    Api& m_api;
    const QString m_machine_id;
    QString m_email;
    QString m_refresh_token;
    QString m_login_email; // as sent with the password: the e-mail that signs in
    QString m_challenge_id;
    bool m_busy = false;
    int m_round = 0; // counts the ends, so that a late answer finds the round it belonged to

    QStackedWidget* m_pages;
    QLineEdit* m_email_field;
    QLineEdit* m_password_field;
    QFormLayout* m_second_form;
    QComboBox* m_methods;
    QLineEdit* m_code_field;
    QPushButton* m_email_button;
    QLabel* m_error;
    QPushButton* m_ok;
    QPushButton* m_cancel;
};
