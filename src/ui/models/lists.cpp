/*
 * Turns JSON records of saved codes and past sessions into rows of finished display text. A string
 * field that is missing or of another type reads as empty, so a title falls back to the next
 * candidate instead of failing. Codes are grouped only in the displayed texts; the fields used for
 * dialling keep them as they came, apart from trimming.
 */
#include "ui/models/lists.h"

#include "app/i18n.h"
#include "app/received.h"
#include "ui/models/codes.h"

#include <QDateTime>

namespace models {

namespace {

const QString SEP = QStringLiteral(" · ");

QString text(const QJsonObject& record, const char* key) {
    return record.value(QLatin1String(key)).toString().trimmed();
}

// Brings its own leading separator, so a session without a positive length adds nothing and leaves
// no dangling dot. Minutes are rounded down: 59 shows as 59 seconds, 119 as 1 minute.
QString duration(qint64 seconds) {
    if (seconds <= 0)
        return {};
    if (seconds >= 60)
        return SEP + QString::number(seconds / 60) + QLatin1Char(' ') + i18n::tr("мин.");
    return SEP + QString::number(seconds) + QLatin1Char(' ') + i18n::tr("сек.");
}

} // namespace

ContactRow contact_row(const QJsonObject& contact) {
    ContactRow row;
    row.id = received::integer(contact.value(QLatin1String("id"))).value_or(0);
    row.code = text(contact, "code");
    row.alias = text(contact, "alias");
    const QString name = text(contact, "name");
    row.online = contact.value(QLatin1String("online")).toBool();
    row.title = !row.alias.isEmpty() ? row.alias : !name.isEmpty() ? name : pretty(row.code);
    row.sub = pretty(row.code);
    if (!row.alias.isEmpty() && !name.isEmpty())
        row.sub += SEP + name;
    row.sub += SEP + (row.online ? i18n::tr("на линия") : i18n::tr("не е на линия"));
    if (contact.value(QLatin1String("unattended")).toBool())
        row.sub += SEP + i18n::tr("с парола");
    return row;
}

// Entries that are not objects are skipped, so a row's index can differ from its index in the
// array.
QList<ContactRow> contact_rows(const QJsonArray& contacts) {
    QList<ContactRow> rows;
    for (const QJsonValue& c : contacts)
        if (c.isObject())
            rows << contact_row(c.toObject());
    return rows;
}

QList<RecentRow> recent_rows(const QList<QJsonObject>& history) {
    QList<RecentRow> rows;
    for (const QJsonObject& h : history) {
        if (rows.size() >= RECENT_MAX)
            break;
        const QJsonObject peer = h.value(QLatin1String("peer")).toObject();
        const QString name = text(peer, "name");
        const QString code = text(peer, "code");
        // Any role other than "host", a missing one included, counts as a connection made from
        // here.
        const bool hosted = h.value(QLatin1String("role")).toString() == QLatin1String("host");
        RecentRow row;
        row.title = !name.isEmpty() ? name : !code.isEmpty() ? pretty(code) : QStringLiteral("?");
        const qint64 at = static_cast<qint64>(h.value(QLatin1String("at")).toDouble());
        row.sub = (hosted ? i18n::tr("към мен") : i18n::tr("от мен")) + SEP +
                  QDateTime::fromSecsSinceEpoch(at).toString(QStringLiteral("dd.MM HH:mm")) +
                  duration(received::integer(h.value(QLatin1String("seconds"))).value_or(0));
        if (!hosted)
            row.redial = code;
        rows << row;
    }
    return rows;
}

} // namespace models
