#pragma once
// Secrets kept in memory, for programs that must leave nothing in the desktop's secret store.

#include "app/vault.h"

#include <QHash>
#include <QString>

class MemoryStore : public vault::SystemStore {
public:
    QString lookup(const QString& service, const QString& user) override {
        return m_values.value(key(service, user));
    }
    void store(const QString& service, const QString& user, const QString& value) override {
        m_values.insert(key(service, user), value);
    }
    void clear(const QString& service, const QString& user) override {
        m_values.remove(key(service, user));
    }

private:
    static QString key(const QString& service, const QString& user) {
        return service + QLatin1Char('\n') + user;
    }
    QHash<QString, QString> m_values;
};
