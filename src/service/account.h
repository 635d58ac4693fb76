#pragma once
// The optional user account on this computer: its sign-in state and saved codes. Only the refresh
// token is kept, in the secret store. Lives on the GUI thread.

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <memory>

class Api;
class ApiError;
class Device;

class Account : public QObject {
    Q_OBJECT
public:
    using ErrorFn = std::function<void(const ApiError&)>;

    // How soon a start that found the secret store locked or silent asks it again.
    static constexpr int STORE_RETRY_MS = 10000;

    Account(Api& api, Device& device, QObject* parent = nullptr,
            int store_retry_ms = STORE_RETRY_MS);
    ~Account() override;

    QString email() const;
    const QJsonArray& contacts() const { return m_contacts; }
    bool logged_in() const;
    // The linked user's name, else the e-mail address.
    QString name() const;

    // Resumes a stored sign-in; its refresh token is read off the GUI thread, so the account
    // reports `changed` once it is known.
    void start();
    // The sign-in dialog succeeded: keep the sign-in and link this device to the account.
    void signed_in(const QString& email, const QString& refresh_token);
    // Signs out here at once; revokes the sign-in and unlinks the device in the background.
    void logout();
    void refresh_contacts();
    void add_contact(const QString& code, const QString& alias, ErrorFn on_error = {});
    void rename_contact(qint64 id, const QString& alias, ErrorFn on_error = {});
    void remove_contact(qint64 id, ErrorFn on_error = {});

Q_SIGNALS:
    void changed();
    void contacts_changed(const QJsonArray& contacts);

private:
    void take_contacts(const QJsonArray& contacts);
    void change_contacts(std::function<QJsonArray(Api&)> call, ErrorFn on_error);
    void _failed(std::exception_ptr error, const ErrorFn& callback, bool stale);

    Api& m_api;
    Device& m_device;
    int m_store_retry_ms;
    QJsonArray m_contacts;
    // Counts sign-outs: a saved-codes answer asked for before the last one is stale.
    quint64 m_signouts = 0;
    // The e-mail is read by the refresh-token callback on a job's thread.
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};
