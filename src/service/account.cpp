/*
 * Keeps the user's sign-in and list of saved codes in step with the service, the secret store and
 * the settings. start resumes a stored sign-in, signed_in records a new one and logout ends it.
 * Requests run as background jobs, and new lists pass through take_contacts, which announces them.
 * Each sign-out raises m_signouts; a job remembers the value it started with, so a late answer can
 * be recognised. The e-mail address sits behind a mutex in Shared because the refresh-token
 * callback reads it from other threads.
 */
#include "service/account.h"

#include "app/appenv.h"
#include "app/vault.h"
#include "app/workers.h"
#include "service/api.h"
#include "service/device.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>

#include <mutex>

Q_LOGGING_CATEGORY(lcAccount, "account")

struct Account::Shared {
    // Guards email only. service is set in the constructor before the callback is installed and
    // does not change afterwards, so it is read without the lock.
    mutable std::mutex mutex;
    QString email;
    QString service; // secret-store service of the refresh token

    QString get_email() const {
        // Returns a copy made under the lock; a reference would be read after the lock is gone.
        std::lock_guard lock(mutex);
        return email;
    }
};

Account::Account(Api& api, Device& device, QObject* parent, int store_retry_ms)
    : QObject(parent), m_api(api), m_device(device), m_store_retry_ms(store_retry_ms),
      m_shared(std::make_shared<Shared>()) {
    m_shared->email = appenv::settings()->value(QStringLiteral("account_email")).toString();
    // The service address is part of the name, so sign-ins at different addresses are stored
    // apart.
    m_shared->service = appenv::APP_ID + QStringLiteral("-user@") + api.base_url();
    // Every refresh token the service issues is kept at once, from the thread that received it.
    std::weak_ptr<Shared> shared = m_shared;
    // The callback holds Shared weakly and never touches the Account. Once the account is gone it
    // does nothing, and while it runs its own shared_ptr keeps the data alive.
    m_api.set_on_refresh_token([shared](const QString& token) {
        if (const std::shared_ptr<Shared> s = shared.lock())
            vault::set(s->service, s->get_email(), token);
    });
    connect(&m_device, &Device::contacts_changed, this, &Account::take_contacts);
}

Account::~Account() {
    // The Api is only referenced and can outlive this object, so the callback is taken back here.
    m_api.set_on_refresh_token({});
}

QString Account::email() const {
    return m_shared->get_email();
}

bool Account::logged_in() const {
    return m_api.logged_in();
}

QString Account::name() const {
    const std::optional<QJsonObject> linked = m_device.user();
    // An empty name counts as missing at each step: first the user linked to the device, then the
    // signed-in user, then the e-mail address.
    QString name = linked ? linked->value(QStringLiteral("name")).toString() : QString();
    if (name.isEmpty())
        name = m_api.user().value(QStringLiteral("name")).toString();
    return name.isEmpty() ? email() : name;
}

void Account::start() {
    const QString mail = email();
    if (mail.isEmpty())
        return;
    const QString service = m_shared->service;
    // Remembered together with the address, so that the answer can be compared with the state at
    // the time of asking.
    const quint64 signouts = m_signouts;
    QPointer<Account> self(this);
    // A sign-in or sign-out while the store was asked decides instead of what it answers.
    const auto overtaken = [self, signouts, mail] {
        // The null test comes first, since the others use the object. The address is compared too,
        // because a sign-in under another one makes this answer useless.
        return !self || self->m_signouts != signouts || self->logged_in() || self->email() != mail;
    };
    workers::run_async([service, mail] { return vault::get(service, mail); },
                       [self, overtaken](QString token) {
                           // An empty token means nothing is stored: the account stays signed out
                           // and no retry is planned, unlike after an error.
                           if (overtaken() || token.isEmpty())
                               return;
                           // The token goes in first, because refresh_contacts returns without
                           // asking unless the Api is logged in.
                           self->m_api.use_refresh_token(token);
                           Q_EMIT self->changed();
                           self->refresh_contacts();
                       },
                       [self, overtaken](std::exception_ptr) {
                           // A locked or silent store (logged there): the sign-in is probably in
                           // it, so ask again rather than start signed out for good.
                           if (!overtaken())
                               QTimer::singleShot(self->m_store_retry_ms, self, &Account::start);
                       });
}

void Account::signed_in(const QString& email, const QString& refresh_token) {
    {
        // The lock ends with this block. A slot connected to changed may call email(), which takes
        // the same non-recursive mutex and would deadlock if it were still held.
        std::lock_guard lock(m_shared->mutex);
        m_shared->email = email;
    }
    // start looks for this address at the next launch; without it the stored token would not be
    // found.
    appenv::settings()->setValue(QStringLiteral("account_email"), email);
    vault::set(m_shared->service, email, refresh_token);
    Q_EMIT changed();

    // The jobs capture the Api and a guarded Device pointer instead of this, so they do not depend
    // on the account's lifetime. The Api itself must outlive them.
    Api* api = &m_api;
    QPointer<Device> device(&m_device);
    workers::run_async([api] { return api->claim(); },
                       [device](QJsonObject record) {
                           if (!device)
                               return;
                           device->merge_info(record);
                           device->poll();
                       },
                       [](std::exception_ptr error) {
                           // A failed claim is only logged; the sign-in stands.
                           qCWarning(lcAccount).noquote()
                               << QStringLiteral("claim: ") + error_text(error);
                       });
}

void Account::logout() {
    const QString mail = email();
    QString refresh;
    try {
        // Read before the store entry is removed below, since the background job needs the token
        // to revoke it. With a locked store it stays empty.
        if (!mail.isEmpty())
            refresh = vault::get(m_shared->service, mail);
    } catch (const vault::StoreLocked&) {
        // Not revocable from here now; the local sign-out goes on.
    }
    Api* api = &m_api;
    workers::run_async([api, refresh] { api->logout(refresh); });
    QPointer<Device> device(&m_device);
    workers::run_async(
        [api] { return api->unlink(); },
        [device](QJsonObject answer) {
            if (device)
                device->merge_info(answer.value(QStringLiteral("device")).toObject());
        },
        [](std::exception_ptr error) {
            // The local sign-out does not wait for this answer, so a failure is only logged.
            qCInfo(lcAccount).noquote() << QStringLiteral("unlink: ") + error_text(error);
        });

    // The address itself stays in memory and in the settings. With its token removed, the next
    // start finds nothing to resume.
    vault::remove(m_shared->service, mail);
    m_api.use_refresh_token(QString());
    // Raised before the signals, so requests already under way count as stale: one started at 0
    // finds 1 and its list is dropped.
    ++m_signouts;
    // Emptied before either signal, so a listener that calls contacts() sees the cleared list.
    m_contacts = QJsonArray();
    m_device.forget_contacts();
    Q_EMIT contacts_changed(m_contacts);
    Q_EMIT changed();
}

void Account::take_contacts(const QJsonArray& contacts) {
    // The new list replaces the old one whole and is announced even when nothing differs.
    m_contacts = contacts;
    Q_EMIT contacts_changed(m_contacts);
}

void Account::refresh_contacts() {
    if (!logged_in())
        return;
    // Without an error callback, a failed refresh only reaches the log.
    change_contacts([](Api& api) { return api.contacts(); }, {});
}

void Account::change_contacts(std::function<QJsonArray(Api&)> call, ErrorFn on_error) {
    Api* api = &m_api;
    QPointer<Account> self(this);
    const quint64 signouts = m_signouts;
    // Each call returns the complete list after its change, so adding, renaming and removing share
    // this one path and need no local edits. The call is copied into the job because it runs after
    // this method has returned.
    workers::run_async([api, call] { return call(*api); },
                       [self, signouts](QJsonArray contacts) {
                           // After a sign-out the list stays empty, whatever was under way.
                           if (self && self->m_signouts == signouts)
                               self->take_contacts(contacts);
                       },
                       [self, signouts, on_error](std::exception_ptr error) {
                           // Errors are passed on even after a sign-out, so the caller still hears
                           // the outcome; the last argument only prevents a second logout.
                           if (self)
                               self->_failed(error, on_error, self->m_signouts != signouts);
                       });
}

void Account::add_contact(const QString& code, const QString& alias, ErrorFn on_error) {
    // Both texts are captured by value, since the caller's references may be gone when the job
    // runs.
    change_contacts([code, alias](Api& api) { return api.add_contact(code, alias); }, on_error);
}

void Account::rename_contact(qint64 id, const QString& alias, ErrorFn on_error) {
    change_contacts([id, alias](Api& api) { return api.rename_contact(id, alias); }, on_error);
}

void Account::remove_contact(qint64 id, ErrorFn on_error) {
    change_contacts([id](Api& api) { return api.remove_contact(id); }, on_error);
}

void Account::_failed(std::exception_ptr error, const ErrorFn& callback, bool stale) {
    try {
        // The exception is rethrown twice: here to see whether the sign-in was refused, and below
        // to turn it into an ApiError. A refusal does not stop at the first step, so its callback
        // runs after logout and sees the signed-out state.
        std::rethrow_exception(error);
    } catch (const AuthRequired&) {
        // A refusal of a sign-in that has already ended ends nothing more.
        if (!stale) {
            qCInfo(lcAccount) << "Входът е спрян от сървъра";
            logout();
        }
    } catch (...) {
    }
    if (!callback) {
        qCInfo(lcAccount).noquote() << QStringLiteral("account: ") + error_text(error);
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const ApiError& e) {
        callback(e);
    } catch (const std::exception& e) {
        // Other exceptions, such as a network or parsing failure thrown as std::exception, are
        // wrapped so that callbacks handle a single type.
        callback(ApiError(QString::fromUtf8(e.what())));
    }
}
