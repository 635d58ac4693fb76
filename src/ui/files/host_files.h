#pragma once
// The host's side of file transfer: the window in which the host's user sends files to the
// viewer and answers the viewer's requests, and the piece that ties it, the file questions and
// the notice about each received file to one host session. GUI thread.

#include "ui/files/incoming_file.h"

#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

class QFrame;
class QLabel;
class QMimeData;
class QPushButton;
class SessionBase;
class TransferList;

// "Файлове с {name}": send files (chosen or dropped), answer a request, watch the transfers.
// The viewer never sees the host's files: only what the host's user sends.
class HostFilesWindow : public QWidget {
    Q_OBJECT
public:
    HostFilesWindow(SessionBase* session, const QString& who, QWidget* parent = nullptr);

    // The viewer asked for a file: shows the request and brings the window forward.
    void show_request();
    TransferList* transfers() const { return m_list; }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool event(QEvent* event) override;

private:
    void _set_available(bool on);
    void _choose();
    void _send(const QStringList& paths);
    void _decline();
    bool _accepts(const QMimeData* data) const;
    void _grow();

    QPointer<SessionBase> m_session;
    QString m_who;
    QFrame* m_request = nullptr;
    QPushButton* m_send = nullptr;
    QLabel* m_error = nullptr;
    TransferList* m_list = nullptr;
};

// One host session's file windows: the window above (shown when a file starts arriving), a
// question for each file that needs an answer, and a notice for each file received.
class HostFiles : public QObject {
    Q_OBJECT
public:
    // `notify(text, path)` tells the user of a received file; it may be absent.
    using Notify = std::function<void(const QString& text, const QString& path)>;

    HostFiles(SessionBase* session, const QString& who, Notify notify = {},
              QObject* parent = nullptr, QuestionTiming timing = {});
    ~HostFiles() override;

    // Shows, raises and activates the window.
    void show();
    HostFilesWindow* window() const { return m_window.get(); }
    OfferAsker* asker() const { return m_asker.get(); }

private:
    void _changed(const QJsonObject& snapshot);

    QString m_who;
    Notify m_notify;
    std::unique_ptr<HostFilesWindow> m_window;
    std::unique_ptr<OfferAsker> m_asker;
    QSet<qint64> m_shown;
};
