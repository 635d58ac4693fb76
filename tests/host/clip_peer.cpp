// The other side of the clipboard tests: a ClipSync in its own process on the same display.
// Reads JSON lines on stdin: "clip" messages are applied, {"cmd":"copy","text"} and
// {"cmd":"copy_image","both"} change this process's clipboard, {"cmd":"read"} prints
// {"read": its text}; writes what ClipSync sends as one
// JSON line each on stdout, after a first line "ready".

#include "host/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QMimeData>
#include <QSocketNotifier>

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    ClipSync sync;
    sync.set_enabled(true);
    QObject::connect(&sync, &ClipSync::outgoing, [](const QJsonObject& msg) {
        const QByteArray line = QJsonDocument(msg).toJson(QJsonDocument::Compact) + '\n';
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
        std::fflush(stdout);
    });
    QByteArray pending;
    QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char buffer[65536];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, n);
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0;) {
            const QJsonObject msg = QJsonDocument::fromJson(pending.left(end)).object();
            pending.remove(0, end + 1);
            const QString cmd = msg.value("cmd").toString();
            if (cmd == QLatin1String("copy")) {
                QGuiApplication::clipboard()->setText(msg.value("text").toString());
            } else if (cmd == QLatin1String("read")) {
                const QByteArray line =
                    QJsonDocument(QJsonObject{{"read", QGuiApplication::clipboard()->text()}})
                        .toJson(QJsonDocument::Compact) +
                    '\n';
                std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
                std::fflush(stdout);
            } else if (cmd == QLatin1String("copy_image")) {
                QImage image(40, 30, QImage::Format_RGB32);
                image.fill(QColor(200, 40, 90));
                auto* mime = new QMimeData;
                mime->setImageData(image);
                if (msg.value("both").toBool())
                    mime->setText(QStringLiteral("подпис"));
                QGuiApplication::clipboard()->setMimeData(mime);
            } else {
                sync.apply(msg);
            }
        }
    });
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    return app.exec();
}
