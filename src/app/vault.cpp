#include "app/vault.h"

#include "app/appenv.h"
#include "app/platform.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

#include <mutex>
#include <optional>
#include <string>

Q_LOGGING_CATEGORY(lcVault, "vault")

namespace vault {

namespace {

// Order: g_store_mutex is never held while g_file_mutex is taken, nor the other way round.
std::mutex g_store_mutex;
std::shared_ptr<SystemStore> g_store;
std::mutex g_file_mutex; // serialises every read-modify-write of the fallback file

std::shared_ptr<SystemStore> store() {
    std::lock_guard lock(g_store_mutex);
    if (!g_store)
        g_store = platform_store();
    return g_store;
}

// The "cannot answer now" last logged, until the store works again: a store that stays locked for
// hours, asked every few seconds, takes one line.
std::mutex g_told_mutex;
std::string g_told;

void warn(const StoreError& error) {
    if (dynamic_cast<const StoreLocked*>(&error)) {
        std::lock_guard lock(g_told_mutex);
        if (g_told == error.what())
            return;
        g_told = error.what();
    }
    qCWarning(lcVault).noquote() << QStringLiteral("vault: ") + QString::fromUtf8(error.what());
}

// The store handed out or kept a secret (an answer of "no such entry" proves nothing: a locked
// store gives it too).
void works() {
    std::lock_guard lock(g_told_mutex);
    if (g_told.empty())
        return;
    g_told.clear();
    qCInfo(lcVault) << "vault: the secret store answers again";
}

QString file_path() {
    return QDir(appenv::data_dir()).filePath(QStringLiteral("vault.json"));
}

QString key_of(const QString& service, const QString& user) {
    return service + QLatin1Char('/') + user;
}

// A missing, unreadable or malformed file reads as empty.
QJsonObject read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    return doc.isObject() ? doc.object() : QJsonObject();
}

// Failures to write reach the caller: a secret that fits nowhere must not pass silently.
void save_file(const QString& path, const QJsonObject& entries) {
    if (entries.isEmpty()) {
        QFile::remove(path);
        return;
    }
    platform::write_private_file(path, QJsonDocument(entries).toJson(QJsonDocument::Compact));
}

// A removal the store could not take is kept in the file as a null entry, so that the secret
// does not come back when the store answers again: a removed access password must stay removed.
// Returns true when such a removal is pending; the first call the store answers completes it.
bool removal_pending(const QString& service, const QString& user) {
    const QString key = key_of(service, user);
    const QString path = file_path();
    {
        std::lock_guard lock(g_file_mutex);
        const QJsonObject entries = read_file(path);
        if (!entries.contains(key) || !entries.value(key).isNull())
            return false;
    }
    try {
        store()->clear(service, user);
    } catch (const StoreError&) {
        return true;
    }
    std::lock_guard lock(g_file_mutex);
    QJsonObject entries = read_file(path);
    if (entries.contains(key) && entries.value(key).isNull()) {
        entries.remove(key);
        save_file(path, entries);
    }
    return true;
}

} // namespace

QString get(const QString& service, const QString& user) {
    if (removal_pending(service, user))
        return {};
    std::optional<StoreLocked> unanswered;
    try {
        const QString value = store()->lookup(service, user);
        if (!value.isEmpty()) {
            works();
            return value;
        }
    } catch (const StoreLocked& error) {
        warn(error);
        unanswered = error;
    } catch (const StoreError& error) {
        warn(error);
    }
    QString value;
    {
        std::lock_guard lock(g_file_mutex);
        value = read_file(file_path()).value(key_of(service, user)).toString();
    }
    if (value.isEmpty() && unanswered)
        throw *unanswered;
    return value;
}

bool set(const QString& service, const QString& user, const QString& value) {
    bool kept = false;
    try {
        const std::shared_ptr<SystemStore> system = store();
        system->store(service, user, value);
        kept = system->lookup(service, user) == value;
        if (kept)
            works();
    } catch (const StoreError& error) {
        warn(error);
    }
    const QString key = key_of(service, user);
    const QString path = file_path();
    std::lock_guard lock(g_file_mutex);
    QJsonObject entries = read_file(path);
    if (kept) {
        if (entries.contains(key)) {
            entries.remove(key);
            save_file(path, entries);
        }
    } else {
        entries.insert(key, value);
        save_file(path, entries);
    }
    return kept;
}

void remove(const QString& service, const QString& user) {
    bool pending = false;
    try {
        store()->clear(service, user);
    } catch (const StoreLocked&) {
        pending = true; // it may still hold the secret: finish once it answers
    } catch (const StoreError&) {
        // Nothing to remove there, or nothing to remove it from.
    }
    const QString key = key_of(service, user);
    const QString path = file_path();
    std::lock_guard lock(g_file_mutex);
    QJsonObject entries = read_file(path);
    if (pending) {
        entries.insert(key, QJsonValue::Null);
        save_file(path, entries);
    } else if (entries.contains(key)) {
        entries.remove(key);
        save_file(path, entries);
    }
}

void use_store(std::unique_ptr<SystemStore> replacement) {
    std::lock_guard lock(g_store_mutex);
    g_store = std::move(replacement); // calls in flight keep their own reference to the old one
}

} // namespace vault
