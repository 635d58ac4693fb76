/*
 * Turns engine snapshots into the rows of a transfer list. Each snapshot is first read into a
 * plain struct, from which the status line, the bar and the button are worked out together, so
 * they agree with one another. The list then replaces the row with the same id or appends a new
 * one. Nothing is merged with the earlier state: a snapshot has to be complete.
 */
#include "ui/models/transfers.h"

#include "app/i18n.h"
#include "transfer/naming.h"

#include <algorithm>
#include <cstdint>

namespace models {

namespace {

struct Fields {
    qint64 id;
    bool outgoing;
    QString name;
    std::int64_t size;
    std::int64_t done;
    QString state;
    QString reason;
    double speed;
    QString path;
};

// Snapshots come from this program's own engine, so the fields are there and of their type.
Fields read(const QJsonObject& s) {
    return {s.value(QStringLiteral("id")).toInteger(),
            s.value(QStringLiteral("dir")).toString() == QLatin1String("out"),
            s.value(QStringLiteral("name")).toString(),
            s.value(QStringLiteral("size")).toInteger(),
            s.value(QStringLiteral("done")).toInteger(),
            s.value(QStringLiteral("state")).toString(),
            s.value(QStringLiteral("reason")).toString(),
            s.value(QStringLiteral("speed")).toDouble(),
            s.value(QStringLiteral("path")).toString()};
}

// The percentage is rounded down, so 2 of 3 bytes gives 66. An empty file counts as 100 %, which
// also avoids dividing by zero. The speed is left out while it is 0.
QString progress_text(const Fields& f) {
    const std::int64_t percent = f.size == 0 ? 100 : f.done * 100 / f.size;
    QString text = QString::number(percent) + QLatin1Char('%');
    if (f.speed != 0)
        text += QStringLiteral(" · ") + files::human_size(static_cast<std::int64_t>(f.speed)) +
                QStringLiteral("/s");
    return text + QStringLiteral(" · ") +
           i18n::tr("{a} от {b}",
                    {{"a", files::human_size(f.done)}, {"b", files::human_size(f.size)}});
}

QString status_of(const Fields& f) {
    const QString& s = f.state;
    if (s == QLatin1String("queued"))
        return i18n::tr("На опашка · {size}", {{"size", files::human_size(f.size)}});
    if (s == QLatin1String("offered"))
        return f.outgoing ? i18n::tr("Чака другата страна да приеме…")
                          : i18n::tr("Чака вашия отговор…");
    if (s == QLatin1String("sending") || s == QLatin1String("receiving"))
        return progress_text(f);
    if (s == QLatin1String("verifying"))
        return i18n::tr("Проверка (SHA-256)…");
    if (s == QLatin1String("done"))
        return f.outgoing ? i18n::tr("Изпратен · {size}", {{"size", files::human_size(f.size)}})
                          : i18n::tr("Получен · {size}", {{"size", files::human_size(f.size)}});
    // The remaining states, such as "rejected", "cancelled" and "error", get their text from the
    // state together with its reason.
    return files::reason_text(s, f.reason);
}

} // namespace

QString status_text(const QJsonObject& snapshot) {
    return status_of(read(snapshot));
}

TransferView transfer_view(const QJsonObject& snapshot) {
    const Fields f = read(snapshot);
    TransferView v;
    v.id = f.id;
    v.outgoing = f.outgoing;
    v.name = f.name;
    v.state = f.state;
    v.info = status_of(f);
    v.failed = f.state == QLatin1String("error") || f.state == QLatin1String("rejected");
    const bool done = f.state == QLatin1String("done");
    // A finished transfer fills the bar whatever its byte counts say, which matters for an empty
    // file. Otherwise 512 of 2048 bytes gives 512 * 1000 / 2048 = 250. The divisor is at least 1,
    // and the clamp keeps the bar in range if more bytes are reported than the size.
    v.bar = done ? BAR_MAX
                 : static_cast<int>(std::clamp<std::int64_t>(
                       f.done * BAR_MAX / std::max<std::int64_t>(f.size, 1), 0, BAR_MAX));
    if (done)
        v.bar_state = QStringLiteral("done");
    else if (v.failed || f.state == QLatin1String("cancelled"))
        v.bar_state = QStringLiteral("error");
    // finished() looks at v.state, so the state must be set before this. A finished transfer that
    // was sent, or that did not succeed, keeps RowAction::None.
    if (!v.finished()) {
        v.action = RowAction::Cancel;
    } else if (done && !f.outgoing) {
        v.action = RowAction::OpenFolder;
        v.saved_path = f.path;
    }
    return v;
}

Transfers::Change Transfers::update(const QJsonObject& snapshot) {
    TransferView view = transfer_view(snapshot);
    // The row is looked up before the view is moved from. Ids are unique in the list because this
    // is the only place that appends.
    const int row = row_of(view.id);
    if (row >= 0) {
        m_rows[row] = std::move(view);
        return {row, false};
    }
    m_rows.append(std::move(view));
    return {size() - 1, true};
}

// The ids are collected before the rows go, as they cannot be read afterwards. Rows below a
// removed one move up, so row numbers obtained earlier no longer hold.
QList<qint64> Transfers::clear_finished() {
    QList<qint64> gone;
    for (const TransferView& v : m_rows)
        if (v.finished())
            gone.append(v.id);
    m_rows.removeIf([](const TransferView& v) { return v.finished(); });
    return gone;
}

int Transfers::row_of(qint64 id) const {
    for (int i = 0; i < size(); ++i)
        if (m_rows[i].id == id)
            return i;
    return -1;
}

} // namespace models
