// The file-transfer windows with sample transfers, for vurn-shots.

#include "shots.h"

#include "service/api.h"
#include "service/device.h"
#include "session/session.h"
#include "ui/files/host_files.h"
#include "ui/files/incoming_file.h"
#include "ui/files/transfer_list.h"

#include <QDir>
#include <QPushButton>
#include <QVBoxLayout>

namespace shots {

namespace {

QJsonObject sample(qint64 id, const char* dir, const char* state, const QString& name, qint64 size,
                   qint64 done, double speed = 0, const char* reason = "") {
    return {{"id", id},
            {"dir", dir},
            {"name", name},
            {"size", size},
            {"done", done},
            {"state", state},
            {"reason", reason},
            {"speed", speed},
            {"path", QDir::tempPath() + QStringLiteral("/Изтегляния/Quorl Vurn/") + name}};
}

// Texts that name the download folder name one under the temporary folder, so that making a
// picture creates nothing in the home folder.
void sample_downloads() {
    qputenv("XDG_DOWNLOAD_DIR", (QDir::tempPath() + QStringLiteral("/Изтегляния")).toUtf8());
}

// One transfer under way, one received, one refused.
QList<QJsonObject> samples() {
    return {
        sample(1, "out", "sending",
               QStringLiteral("Годишен отчет 2025 — окончателен вариант за счетоводството.pdf"),
               48'300'000, 21'900'000, 2'450'000),
        sample(2, "in", "done", QStringLiteral("снимки-от-екскурзията.zip"), 3'500'000, 3'500'000),
        sample(3, "out", "rejected", QStringLiteral("бележки.txt"), 1'536, 0, 0, "declined"),
    };
}

} // namespace

QImage transfer_list() {
    sample_downloads();
    QWidget window;
    window.setObjectName(QStringLiteral("Window"));
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch(1);
    auto* list = new TransferList(&window);
    for (const QJsonObject& s : samples())
        list->update_snap(s);
    layout->addWidget(list);
    window.resize(760, 340);
    return grab(window);
}

QImage file_question() {
    sample_downloads();
    IncomingFileDialog dialog(
        QStringLiteral("Иван Петров"),
        {{"id", 2}, {"name", "Договор за наем — подписан.pdf"}, {"size", 3'565'158}, {"mime", ""}});
    return grab(dialog);
}

QImage host_files() {
    sample_downloads();
    // A session that never starts: the window needs one to listen to, nothing more.
    Api api(QStringLiteral("http://127.0.0.1:9"));
    Device device(api);
    ViewerSession session(api, device,
                          {{"id", 1},
                           {"role", "viewer"},
                           {"peer", QJsonObject{{"name", "Иван Петров"}, {"code", "123456789"}}}});
    HostFilesWindow window(&session, QStringLiteral("Иван Петров"));
    window.show_request();
    // As while the session is active; offline the send button would be disabled.
    for (QPushButton* b : window.findChildren<QPushButton*>())
        b->setEnabled(true);
    // The rows arrive while the window is open, as they do from a session.
    for (const QJsonObject& s : samples())
        Q_EMIT session.file_changed(s);
    return grab(window);
}

} // namespace shots
