#pragma once
// Where the user meets the program: this computer's code with a way to copy it, the field for the
// other computer's code, the account's saved codes and the recent connections, and the entries to
// the account, settings, access password and About box. It acts on nothing itself: every action
// leaves as a signal that the controller carries out, and the controller feeds back errors and
// the dialling state. Closing only hides it. GUI thread.

#include <QInputDialog>
#include <QList>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QString>

#include <functional>

class Account;
class CodeEdit;
class Device;
class QLabel;
class QPushButton;
class QVBoxLayout;
class Sessions;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(Device& device, Account& account, Sessions& sessions, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Re-reads everything and rebuilds the lists (also after the settings or the password
    // changed).
    void refresh();
    // Rebuilds only the saved codes and the recent connections.
    void refresh_lists();
    // The error line under the code field; the controller hides it when dialling starts.
    void show_error(const QString& text);
    void hide_error();
    // While dialling the connect button is disabled and says so.
    void set_dialing(bool on);

    // The parts a controller or a test reads.
    QLabel* code_label() const { return m_code; }
    QLabel* status_label() const { return m_status; }
    QLabel* header_sub() const { return m_header_sub; }
    QLabel* connect_err() const { return m_error; }
    CodeEdit* code_field() const { return m_field; }
    QPushButton* connect_button() const { return m_connect; }
    QPushButton* copy_button() const { return m_copy; }
    QPushButton* password_button() const { return m_password; }
    QPushButton* account_button() const { return m_account_button; }
    QPushButton* more_button() const { return m_more_button; }
    // The entries of the lists, top to bottom, without the final stretch.
    QList<QWidget*> list_entries() const;
    // The add, second add or rename dialog while one is open.
    QInputDialog* open_dialog() const { return m_dialog; }
    // The account or more menu while it is open.
    QMenu* open_menu() const { return m_menu; }

Q_SIGNALS:
    void connect_requested(const QString& code);
    void login_requested();
    void logout_requested();
    void settings_requested();
    void password_requested();
    void about_requested();
    void add_contact_requested(const QString& code, const QString& name);
    void rename_contact_requested(qint64 id, const QString& name);
    void remove_contact_requested(qint64 id);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* build_header();
    QWidget* build_own_card();
    QWidget* build_other_card();
    QWidget* build_lists();
    void add_saved_codes();
    void add_recent();
    void add_sign_in();
    QWidget* section(const QString& title, const QString& action = {},
                     const QString& accessible = {}, std::function<void()> on_action = {});
    void add_entry(QWidget* entry);
    int gap_above() const;

    void copy_code();
    void try_connect();
    void ask_code();
    void ask_name(const QString& code);
    void ask_rename(qint64 id, const QString& alias);
    QInputDialog* text_dialog(const QString& title, const QString& label, const QString& ok,
                              const QString& value = {});
    void open_account_menu();
    void open_more_menu();
    QMenu* new_menu(const QString& name);

    Device& m_device;
    Account& m_account;
    Sessions& m_sessions;

    QLabel* m_header_sub = nullptr;
    QPushButton* m_account_button = nullptr;
    QPushButton* m_more_button = nullptr;
    QLabel* m_code = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_copy = nullptr;
    QPushButton* m_password = nullptr;
    CodeEdit* m_field = nullptr;
    QPushButton* m_connect = nullptr;
    QLabel* m_error = nullptr;
    QVBoxLayout* m_list = nullptr;
    QPointer<QInputDialog> m_dialog;
    QPointer<QMenu> m_menu;
};
