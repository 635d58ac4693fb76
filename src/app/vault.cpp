#include "app/vault.h"

#include "app/appenv.h"
#include "app/platform.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

#include <mutex>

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

void warn(const StoreError& error) {
    qCWarning(lcVault).noquote() << QStringLiteral("vault: ") + QString::fromUtf8(error.what());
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

} // namespace

QString get(const QString& service, const QString& user) {
    try {
        const QString value = store()->lookup(service, user);
        if (!value.isEmpty())
            return value;
    } catch (const StoreError& error) {
        warn(error);
    }
    std::lock_guard lock(g_file_mutex);
    return read_file(file_path()).value(key_of(service, user)).toString();
}

bool set(const QString& service, const QString& user, const QString& value) {
    bool kept = false;
    try {
        const std::shared_ptr<SystemStore> system = store();
        system->store(service, user, value);
        kept = system->lookup(service, user) == value;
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
    try {
        store()->clear(service, user);
    } catch (const StoreError&) {
        // Nothing to remove there, or nothing to remove it from.
    }
    const QString key = key_of(service, user);
    const QString path = file_path();
    std::lock_guard lock(g_file_mutex);
    QJsonObject entries = read_file(path);
    if (entries.contains(key)) {
        entries.remove(key);
        save_file(path, entries);
    }
}

void use_store(std::unique_ptr<SystemStore> replacement) {
    std::lock_guard lock(g_store_mutex);
    g_store = std::move(replacement); // calls in flight keep their own reference to the old one
}

} // namespace vault
