#pragma once
// What the file engine needs from the peer connection's "file" channel. The peer implements it;
// ChannelPair offers an in-process stand-in. Everything but file_ready() runs on the network
// thread.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>

namespace files {

struct FileHandler {
    std::function<void(const QString&)> text;
    std::function<void(const QByteArray&)> binary;
    // Called once when the channel closes.
    std::function<void()> closed;
    // The channel opened (true) or closed (false).
    std::function<void(bool)> open_changed;
    // The channel's buffered amount fell to or below buffered_low(); lets a waiting sender go on
    // without waiting out its poll interval. Called from inside the channel's own delivery, where
    // the handler may already send again.
    std::function<void()> drained;
};

class FileChannel {
public:
    virtual ~FileChannel() = default;
    // Open and not closing; safe from any thread.
    virtual bool file_ready() const = 0;
    // One text or binary message; false when the channel is not open or the send fails.
    virtual bool send_file_raw(const QString& text) = 0;
    virtual bool send_file_raw(const QByteArray& data) = 0;
    // Bytes queued on the file channel, and on the frame channel.
    virtual qint64 file_buffered() const = 0;
    virtual qint64 buffered() const = 0;
    // Replaces the handler; an empty handler detaches.
    virtual void set_file_handler(FileHandler handler) = 0;
    // The mark below which `drained` fires.
    virtual void set_buffered_low(qint64 bytes) = 0;
};

} // namespace files
