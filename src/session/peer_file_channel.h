#pragma once
// The file engine's channel over a peer connection's "file" channel. The session owns both and
// ends the engine before the peer.

#include "transfer/file_channel.h"

#include <QMetaObject>

namespace rtc {
class Peer;
}

class PeerFileChannel : public files::FileChannel {
public:
    explicit PeerFileChannel(rtc::Peer& peer);
    ~PeerFileChannel() override;

    bool file_ready() const override;
    bool send_file_raw(const QString& text) override;
    bool send_file_raw(const QByteArray& data) override;
    qint64 file_buffered() const override;
    qint64 buffered() const override;
    void set_file_handler(files::FileHandler handler) override;
    void set_buffered_low(qint64 bytes) override;

private:
    rtc::Peer& m_peer;
    qint64 m_low = 0;
    QMetaObject::Connection m_open;
};
