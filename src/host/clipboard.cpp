/*
 * Passes clipboard changes between the local desktop and a peer as JSON messages. A local change
 * starts a single-shot timer, whose expiry reads the clipboard once and emits the content; apply()
 * goes the other way and writes received content. Two pieces of shared state prevent echoes: a
 * mute deadline set on receipt, and the fingerprint of the content last sent or applied. Nothing
 * moves in either direction until set_enabled(true).
 */
#include "host/clipboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDateTime>
#include <QGuiApplication>
#include <QImage>
#include <QLoggingCategory>
#include <QMimeData>

Q_LOGGING_CATEGORY(lcClipboard, "clipboard")

namespace {

QString fingerprint(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
}

// Code points, not UTF-16 units.
qsizetype code_points(const QString& text) {
    // Each surrogate pair is two units but one character, so a letter followed by an emoji has
    // size 3 and counts as 2.
    qsizetype n = text.size();
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && text.at(i + 1).isLowSurrogate()) {
            --n;
            ++i;
        }
    }
    return n;
}

qint64 now_ms() {
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

ClipSync::ClipSync(QObject* parent, ClipTiming timing) : QObject(parent), m_timing(timing) {
    m_timer.setSingleShot(true);
    m_timer.setInterval(m_timing.debounce);
    connect(&m_timer, &QTimer::timeout, this, &ClipSync::_read);
    // dataChanged is the CLIPBOARD selection only; PRIMARY has selectionChanged.
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, &ClipSync::_changed);
}

void ClipSync::set_enabled(bool on) {
    m_enabled = on;
    // Cancels a read already scheduled by an earlier change.
    if (!on)
        m_timer.stop();
}

void ClipSync::_changed() {
    // Starting a running timer restarts it, so a burst is read only after its last change.
    if (m_enabled)
        m_timer.start();
}

void ClipSync::_read() {
    // Checked when the timer fires, not when the change arrives: with the default timing, the
    // change caused by apply() is read about 250 ms later, well inside the 1500 ms window.
    if (now_ms() < m_mute_until_ms || !m_enabled)
        return;
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!mime)
        return;
    // Content offering both forms is sent as text.
    if (mime->hasImage() && !mime->hasText()) {
        const QImage image = qvariant_cast<QImage>(mime->imageData());
        if (image.isNull())
            return;
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "PNG") || png.size() > MAX_IMAGE)
            return;
        const QString print = fingerprint(png);
        if (print == m_last)
            return;
        // Recorded before emitting, so the same content copied again is not sent twice in a row.
        m_last = print;
        Q_EMIT outgoing(QJsonObject{
            {"t", "clip"}, {"kind", "image"}, {"data", QString::fromLatin1(png.toBase64())}});
        return;
    }
    const QString text = mime->hasText() ? mime->text() : QString();
    if (text.isEmpty() || code_points(text) > MAX_TEXT)
        return;
    const QString print = fingerprint(text.toUtf8());
    if (print == m_last)
        return;
    m_last = print;
    Q_EMIT outgoing(QJsonObject{{"t", "clip"}, {"kind", "text"}, {"data", text}});
}

void ClipSync::apply(const QJsonObject& msg) {
    if (!m_enabled)
        return;
    // Also for a message that turns out unusable: the window is cheap and errs on the quiet side.
    m_mute_until_ms = now_ms() + m_timing.mute.count();
    const QString kind = msg.value(QLatin1String("kind")).toString();
    const QJsonValue data = msg.value(QLatin1String("data"));
    if (!data.isString())
        return;
    if (kind == QLatin1String("text")) {
        const QString text = data.toString();
        if (code_points(text) > MAX_TEXT)
            return;
        m_last = fingerprint(text.toUtf8());
        QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
    } else if (kind == QLatin1String("image")) {
        const auto decoded = QByteArray::fromBase64Encoding(
            data.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        // The limit applies to the decoded bytes, as it does when sending, not to the longer
        // base64 text.
        if (!decoded || decoded.decoded.size() > MAX_IMAGE)
            return;
        const QImage image = QImage::fromData(decoded.decoded, "PNG");
        if (image.isNull())
            return;
        m_last = fingerprint(decoded.decoded);
        QGuiApplication::clipboard()->setImage(image, QClipboard::Clipboard);
    }
}
