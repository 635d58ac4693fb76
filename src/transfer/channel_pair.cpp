/*
 * Carries file messages between two ends in one process through the network thread's event loop. A
 * send adds to the end's own queue and byte count and posts one event; that event takes one
 * message out, lowers the count, may report drained, and hands the message to the other end's
 * handler. The ends point at each other weakly, so neither keeps the other alive.
 */
#include "transfer/channel_pair.h"

#include "app/aio.h"

#include <QThread>

namespace files {

bool ChannelEnd::file_ready() const {
    return m_open.load();
}

bool ChannelEnd::send_file_raw(const QString& text) {
    Message m;
    m.text = text;
    // Counted in UTF-8 bytes, not characters: two Cyrillic letters count as 4.
    m.size = text.toUtf8().size();
    return _send(std::move(m));
}

bool ChannelEnd::send_file_raw(const QByteArray& data) {
    Message m;
    m.binary = true;
    m.data = data;
    if (m_tamper)
        m_tamper(m.data);
    m.size = m.data.size();
    return _send(std::move(m));
}

qint64 ChannelEnd::file_buffered() const {
    return m_buffered.load();
}

qint64 ChannelEnd::buffered() const {
    return m_frame_buffered.load();
}

void ChannelEnd::set_file_handler(FileHandler handler) {
    Q_ASSERT(QThread::currentThread() == aio::thread());
    m_handler = std::move(handler);
}

void ChannelEnd::set_buffered_low(qint64 bytes) {
    m_low = bytes;
}

void ChannelEnd::set_frame_buffered(qint64 bytes) {
    m_frame_buffered.store(bytes);
}

void ChannelEnd::set_tamper(std::function<void(QByteArray&)> tamper) {
    m_tamper = std::move(tamper);
}

bool ChannelEnd::_send(Message message) {
    Q_ASSERT(QThread::currentThread() == aio::thread());
    if (!m_open.load())
        return false;
    m_buffered += message.size;
    m_queue.push_back(std::move(message));
    QMetaObject::invokeMethod(
        aio::loop(), [self = shared_from_this()] { self->_deliver_one(); }, Qt::QueuedConnection);
    return true;
}

void ChannelEnd::_deliver_one() {
    if (m_queue.empty())
        return; // dropped by a close
    Message m = std::move(m_queue.front());
    m_queue.pop_front();
    // Drained fires on the crossing only: with a mark of 100, going from 120 to 90 calls it, going
    // on from 90 to 60 does not.
    const qint64 before = m_buffered.load();
    m_buffered -= m.size;
    if (before > m_low && m_buffered.load() <= m_low && m_handler.drained)
        m_handler.drained();
    const std::shared_ptr<ChannelEnd> other = m_other.lock();
    if (!other || !other->m_open.load())
        return;
    if (m.binary) {
        if (other->m_handler.binary)
            other->m_handler.binary(m.data);
    } else if (other->m_handler.text) {
        other->m_handler.text(m.text);
    }
}

void ChannelEnd::_set_open(bool open) {
    // A repeated open or close returns here, so the handlers hear each change once.
    if (m_open.exchange(open) == open)
        return;
    if (!open) {
        m_queue.clear();
        m_buffered.store(0);
    }
    const FileHandler handler = m_handler; // a handler may replace itself
    if (handler.open_changed)
        handler.open_changed(open);
    if (!open && handler.closed)
        handler.closed();
}

ChannelPair::ChannelPair()
    : first(std::make_shared<ChannelEnd>()), second(std::make_shared<ChannelEnd>()) {
    first->m_other = second;
    second->m_other = first;
}

void ChannelPair::open() {
    // The first end's handler runs while the second is still closed; what it sends then is
    // delivered by a later event, when both are open.
    aio::call([a = first, b = second] {
        a->_set_open(true);
        b->_set_open(true);
    }).waitForFinished();
}

void ChannelPair::close() {
    aio::call([a = first, b = second] {
        a->_set_open(false);
        b->_set_open(false);
    }).waitForFinished();
}

} // namespace files
