/*
 * Opens folders, brings windows to the front and builds labels and buttons for the file-transfer
 * windows. The functions keep no state between calls. Where downloads_dir() throws a
 * std::exception, it goes no further: open_folder logs it and opens nothing, while folder_text
 * falls back to the bare folder name.
 */
#include "ui/files/shared.h"

#include "app/platform.h"
#include "transfer/naming.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QUrl>

#include <exception>

namespace {
Q_LOGGING_CATEGORY(lcUiFiles, "ui_files")
}

namespace ui_files {

void open_folder(const QString& path) {
    QString folder;
    if (path.isEmpty()) {
        try {
            folder = files::downloads_dir();
        } catch (const std::exception& e) {
            qCWarning(lcUiFiles).noquote() << QStringLiteral("Файл: папката: %1").arg(e.what());
            return;
        }
    } else {
        // The directory part only: "/home/a/report.pdf" gives "/home/a". The file itself need not
        // exist any more.
        folder = QFileInfo(path).absolutePath();
    }
#if defined(_WIN32)
    platform::shell_open(folder);
#else
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
#endif
}

void present(QWidget* window) {
    // show() comes first, since raising and activating are meant for a visible window.
    window->show();
    window->raise();
    window->activateWindow();
}

QLabel* plain(QLabel* label) {
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* heading(const QString& text, int size) {
    auto* label = plain(new QLabel(text));
    label->setWordWrap(true);
    // The application style sheet sets every font size, so only a sheet of the label's own wins.
    label->setStyleSheet(QStringLiteral("font-size: %1px; font-weight: 700;").arg(size));
    return label;
}

QPushButton* button(const QString& text, QWidget* parent, const char* style) {
    auto* b = new QPushButton(text, parent);
    b->setAccessibleName(text);
    if (style)
        b->setObjectName(QLatin1String(style));
    return b;
}

QString folder_text() {
    try {
        return files::downloads_dir();
    } catch (const std::exception&) {
        return files::FOLDER_NAME;
    }
}

} // namespace ui_files
