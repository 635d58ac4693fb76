#pragma once
// The shared clipboard of a session: local CLIPBOARD changes become "clip" messages, received
// ones go into the local clipboard, and neither echoes back. Lives on the GUI thread.

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>

// The clipboard's intervals; tests stretch or shorten them.
struct ClipTiming {
    std::chrono::milliseconds debounce{250}; // a burst of changes is read once, this long after
    std::chrono::milliseconds mute{1500};    // local changes are not read this long after a receipt
};

class ClipSync : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype MAX_TEXT = 1'000'000;  // Unicode code points
    static constexpr qsizetype MAX_IMAGE = 4'000'000; // bytes of the PNG

    explicit ClipSync(QObject* parent = nullptr, ClipTiming timing = {});

    bool enabled() const { return m_enabled; }
    // Off stops both directions.
    void set_enabled(bool on);
    // Puts a received "clip" message into the local clipboard; unusable ones are dropped.
    void apply(const QJsonObject& msg);

Q_SIGNALS:
    void outgoing(const QJsonObject& msg);

private:
    void _changed();
    void _read();

    ClipTiming m_timing;
    bool m_enabled = false;
    QString m_last;             // SHA-1 hex of what was last sent or applied
    qint64 m_mute_until_ms = 0; // wall clock
    QTimer m_timer;
};
