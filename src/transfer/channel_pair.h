#pragma once
// Two joined ends of an in-process "file" channel that behaves like the peer's: ordered and
// reliable, each message delivered in an event of its own on the network thread, with a buffered
// amount that grows with every queued message and falls as the other side reads it. For tests
// and benchmarks of the file engine.

#include "transfer/file_channel.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace files {

class ChannelEnd : public FileChannel, public std::enable_shared_from_this<ChannelEnd> {
public:
    bool file_ready() const override;
    bool send_file_raw(const QString& text) override;
    bool send_file_raw(const QByteArray& data) override;
    qint64 file_buffered() const override;
    qint64 buffered() const override;
    void set_file_handler(FileHandler handler) override;
    void set_buffered_low(qint64 bytes) override;

    // What this end reports as queued on its frame channel (any thread).
    void set_frame_buffered(qint64 bytes);
    // Applied to every binary message this end sends, before it is queued (network thread).
    void set_tamper(std::function<void(QByteArray&)> tamper);

private:
    friend class ChannelPair;
    struct Message {
        bool binary = false;
        QString text;
        QByteArray data;
        qint64 size = 0;
    };
    bool _send(Message message);
    void _deliver_one();
    void _set_open(bool open);

    std::weak_ptr<ChannelEnd> m_other;
    std::atomic<bool> m_open{false};
    std::atomic<qint64> m_buffered{0};
    std::atomic<qint64> m_frame_buffered{0};
    qint64 m_low = 0;
    // Network thread only from here on.
    std::deque<Message> m_queue;
    FileHandler m_handler;
    std::function<void(QByteArray&)> m_tamper;
};

class ChannelPair {
public:
    ChannelPair();
    std::shared_ptr<ChannelEnd> first;
    std::shared_ptr<ChannelEnd> second;
    // Opens or closes both ends, on the network thread; returns once that has happened and the
    // handlers were told. Closing drops whatever was still queued. Not from the network thread.
    void open();
    void close();
};

} // namespace files
