#pragma once
// The window of one outgoing session, from dialling to its end: the remote canvas, a toolbar
// for monitor, quality, shared clipboard, refresh, files, full screen and disconnect, the rate
// of the picture, and a status bar with the session's progress and, at the end, the reason.
// The window stays open with the last picture after the end. GUI thread.

#include "link/peer.h"

#include <QJsonObject>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include <functional>

class QAction;
class QComboBox;
class QLabel;
class QVBoxLayout;
class ViewerSession;

namespace viewer {

class Canvas;

struct ViewerOptions {
    int rate_every_ms = 1000;           // how often the rate label is brought up to date
    std::function<double()> rate_clock; // the rate meter's seconds; the wall clock when empty
    // Picks the files to send (parent, title); a file dialog when empty.
    std::function<QStringList(QWidget*, const QString&)> pick_files;
};

class ViewerWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit ViewerWindow(ViewerSession* session, ViewerOptions options = {},
                          QWidget* parent = nullptr);

    Canvas* canvas() const { return m_canvas; }
    // The file transfer list goes below the picture and shows itself only while it has rows;
    // its cancel requests belong to cancel_transfer.
    void set_transfer_list(QWidget* list);
    void cancel_transfer(qint64 id);
    QString status_text() const;

    // "15 fps · 2.4 Mbit/s": frames a second without decimals, the rate in Mbit/s with one.
    static QString rate_text(double fps, double kbps);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _build_toolbar();
    void _ready(const QJsonObject& ok);
    void _ended(const QString& reason);
    void _files(bool available);
    void _file_changed(const QJsonObject& snapshot);
    void _pick_and_send();
    void _send_files(const QStringList& paths);
    void _show_rate();
    void _set_name(const QString& name);
    void _status(const QString& text);

    QPointer<ViewerSession> m_session;
    ViewerOptions m_options;
    QString m_name; // the host's, kept for after the session is gone
    Canvas* m_canvas = nullptr;
    QVBoxLayout* m_stack = nullptr;
    QLabel* m_title = nullptr;
    QComboBox* m_monitors = nullptr;
    QAction* m_monitor_entry = nullptr;
    QAction* m_send = nullptr;
    QAction* m_ask = nullptr;
    QLabel* m_rate = nullptr;
    QLabel* m_status = nullptr;
    rtc::Meter m_meter;
    QTimer m_rate_timer;
};

} // namespace viewer
