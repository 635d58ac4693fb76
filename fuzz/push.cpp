// Messages of the push socket (Pusher protocol 7) as the client reads them, and the realtime
// record of the service that says where the socket is.

#include "fuzz_qt.h"

#include "service/push.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::qt_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString text = QString::fromUtf8(bytes);
    const auto frame = push::read_frame(text);
    if (frame && frame->event != QLatin1String("pusher:connection_established"))
        FUZZ_CHECK(frame->socket_id.isEmpty());
    // The same text read as the service's realtime record.
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (doc.isObject()) {
        const QUrl url = PushChannel::url_for(doc.object());
        FUZZ_CHECK(url.scheme() == QLatin1String("ws") || url.scheme() == QLatin1String("wss") ||
                   !url.isValid());
    }
    return 0;
}
