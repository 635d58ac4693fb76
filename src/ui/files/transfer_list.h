#pragma once
// The list of file transfers with their progress, on both sides of a session: one row a
// transfer, fed with the engine's snapshots. GUI thread.

#include "ui/models/transfers.h"

#include <QFrame>
#include <QHash>
#include <QJsonObject>

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

// One transfer: its direction, name, progress and status, and a button that cancels it or, once
// a received file is saved, opens its folder.
class TransferRow : public QFrame {
    Q_OBJECT
public:
    // The name is elided to the label's width, never to less than this.
    static constexpr int NAME_MIN_PX = 60;

    explicit TransferRow(const models::TransferView& view, QWidget* parent = nullptr);

    void update_snap(const models::TransferView& view);
    const models::TransferView& view() const { return m_view; }

Q_SIGNALS:
    void cancel(int id);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _elide();
    void _clicked();

    models::TransferView m_view;
    QLabel* m_name = nullptr;
    QProgressBar* m_bar = nullptr;
    QLabel* m_info = nullptr;
    QPushButton* m_button = nullptr;
};

// The transfers of one session under a "ФАЙЛОВЕ" header, in the order first seen. Hidden until
// the first snapshot and again when the last row is cleared.
class TransferList : public QFrame {
    Q_OBJECT
public:
    static constexpr int ROW_PX = 74;      // height one row asks of the scroll area
    static constexpr int SCROLL_MAX = 230; // beyond three rows the rows scroll

    explicit TransferList(QWidget* parent = nullptr);

    // A new transfer gets a row below the others; a known one repaints its own row only.
    void update_snap(const QJsonObject& snapshot);
    // Removes the rows of finished transfers; rows still under way stay.
    void clear_finished();

    const models::Transfers& transfers() const { return m_model; }

Q_SIGNALS:
    void cancel(int id);

private:
    void _fit();

    models::Transfers m_model;
    QHash<qint64, TransferRow*> m_rows;
    QScrollArea* m_scroll = nullptr;
    QVBoxLayout* m_column = nullptr;
};
