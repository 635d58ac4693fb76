#pragma once
// What the main window's lists show, worked out from the account's saved codes and the
// registry's history: one record a row, texts ready to set as plain text. GUI thread.

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace models {

// One saved code of the signed-in account.
struct ContactRow {
    qint64 id = 0;
    QString code;  // nine digits, dialled by the row's connect button
    QString alias; // the user's own name for it, prefilled when renaming
    QString title; // the alias, else the device's name, else the grouped code
    QString sub;   // grouped code · name (beside an alias) · online or not · with password
    bool online = false;
    bool operator==(const ContactRow&) const = default;
};

// One finished session, newest first.
struct RecentRow {
    QString title;  // the peer's name, else its grouped code, else "?"
    QString sub;    // towards me or from me · end time · duration
    QString redial; // the code to dial again; empty where there is nothing to dial
    bool operator==(const RecentRow&) const = default;
};

// The main window lists this many recent connections.
inline constexpr int RECENT_MAX = 12;

ContactRow contact_row(const QJsonObject& contact);
QList<ContactRow> contact_rows(const QJsonArray& contacts);
// The first RECENT_MAX records of the registry's history ("role", "peer", "at", "seconds").
QList<RecentRow> recent_rows(const QList<QJsonObject>& history);

} // namespace models
