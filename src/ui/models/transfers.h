#pragma once
// What the transfer lists show, worked out from the file engine's snapshots: one record a
// transfer, kept in the order the transfers were first seen, so that a new snapshot touches only
// the row of its own transfer. GUI thread.

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace models {

// The states a transfer ends in.
inline const QStringList FINISHED = {QStringLiteral("done"), QStringLiteral("rejected"),
                                     QStringLiteral("cancelled"), QStringLiteral("error")};

// A row's progress bar runs from 0 to this.
inline constexpr int BAR_MAX = 1000;

// What the button of a row does.
enum class RowAction { None, Cancel, OpenFolder };

// One transfer as its row shows it.
struct TransferView {
    qint64 id = 0;
    bool outgoing = false;
    QString name; // the full name; the row elides it to its width
    QString state;
    QString info;        // the status line
    bool failed = false; // the status line reads as an error ("error", "rejected")
    int bar = 0;         // 0 to BAR_MAX
    QString bar_state;   // "done", "error" or empty: the colour of the bar
    RowAction action = RowAction::None;
    QString saved_path; // where a received file was saved; empty for every other transfer
    bool finished() const { return FINISHED.contains(state); }
    bool operator==(const TransferView&) const = default;
};

// The status line of one snapshot: queued, waiting, the progress while bytes flow, checking,
// sent or received, or the text of how it ended.
QString status_text(const QJsonObject& snapshot);
TransferView transfer_view(const QJsonObject& snapshot);

// The transfers of one list, by id, in the order first seen.
class Transfers {
public:
    struct Change {
        int row = -1;
        bool added = false; // a new transfer, put below the others
    };
    // Takes one snapshot and says which row it changed.
    Change update(const QJsonObject& snapshot);
    // Forgets every finished transfer; returns their ids in row order.
    QList<qint64> clear_finished();

    int size() const { return static_cast<int>(m_rows.size()); }
    const TransferView& at(int row) const { return m_rows.at(row); }
    // The row of a transfer; -1 when it is not in the list.
    int row_of(qint64 id) const;

private:
    QList<TransferView> m_rows;
};

} // namespace models
