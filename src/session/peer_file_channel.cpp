/*
 * Adapts the peer's file channel to the interface the file engine expects. Sending and buffer
 * queries are passed straight on; `set_file_handler` splits the peer's single message callback
 * into the engine's separate ones.
 */
#include "session/peer_file_channel.h"

#include "app/aio.h"
#include "link/peer.h"

#include <variant>

PeerFileChannel::PeerFileChannel(rtc::Peer& peer) : m_peer(peer) {}

PeerFileChannel::~PeerFileChannel() {
    // The connection's context is the network loop, not this object, so it would outlive the
    // channel if not cut here.
    QObject::disconnect(m_open);
}

bool PeerFileChannel::file_ready() const {
    return m_peer.file_ready();
}

bool PeerFileChannel::send_file_raw(const QString& text) {
    return m_peer.send_file_raw(text);
}

bool PeerFileChannel::send_file_raw(const QByteArray& data) {
    return m_peer.send_file_raw(data);
}

qint64 PeerFileChannel::file_buffered() const {
    return m_peer.file_buffered();
}

qint64 PeerFileChannel::buffered() const {
    return m_peer.buffered();
}

void PeerFileChannel::set_file_handler(files::FileHandler handler) {
    QObject::disconnect(m_open);
    // A handler without these callbacks means detach: the peer's callbacks are cleared too.
    if (!handler.text && !handler.binary && !handler.closed && !handler.open_changed) {
        m_peer.set_file_handler({});
        m_peer.set_file_drained(m_low, {});
        return;
    }
    m_peer.set_file_handler([handler](const rtc::FileMessage& message) {
        if (const auto* text = std::get_if<QString>(&message)) {
            if (handler.text)
                handler.text(*text);
        } else if (const auto* data = std::get_if<QByteArray>(&message)) {
            if (handler.binary)
                handler.binary(*data);
        } else if (handler.closed) {
            handler.closed();
        }
    });
    // Hands over the mark as it is now, so `set_buffered_low` must be called before this to count.
    m_peer.set_file_drained(m_low, handler.drained);
    // The peer tells of the channel from the network thread; the engine hears it there too.
    if (handler.open_changed)
        m_open = QObject::connect(
            &m_peer, &rtc::Peer::file_open, aio::loop(),
            [open_changed = handler.open_changed](bool open) { open_changed(open); });
}

void PeerFileChannel::set_buffered_low(qint64 bytes) {
    m_low = bytes;
}
