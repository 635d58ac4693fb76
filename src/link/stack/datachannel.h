#pragma once
// Data channels over one SCTP association: DCEP open and acknowledgement, stream ids by DTLS
// role, text and binary messages, close by stream reset, and a buffered amount per channel.
// Lives on the network thread.

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace rtc {

class SctpTransport;

class DataChannel {
public:
    enum class State { Connecting, Open, Closing, Closed };

    QString label() const { return m_label; }
    State state() const { return m_state; }
    bool is_open() const { return m_state == State::Open; }
    // Queues one whole message; false when the channel is not open or the message is longer
    // than the other side accepts.
    bool send(const QByteArray& data, bool binary);
    std::int64_t buffered() const;
    // Lower values are sent first; equal ones take turns.
    void set_priority(int priority);
    // Resets the outgoing stream once queued data left; closed when both directions are reset.
    void close();

    std::function<void()> on_open;
    std::function<void()> on_close;
    std::function<void(const QByteArray& data, bool binary)> on_message;
    std::function<void(std::int64_t size)> on_oversized;
    std::function<void()> on_buffered;

private:
    friend class DataChannels;
    QString m_label;
    int m_stream = -1;
    State m_state = State::Connecting;
    bool m_out_reset = false, m_in_reset = false;
    bool m_local = true; // created here (sends OPEN) or announced by the peer
    int m_priority = 0;
    SctpTransport* m_sctp = nullptr;
    std::int64_t m_remote_max = 0;
    void set_state(State state);
};

class DataChannels {
public:
    // `remote_max`: the other side's max-message-size, 0 for no limit.
    DataChannels(SctpTransport& sctp, std::int64_t remote_max);
    ~DataChannels();

    // Ordered, reliable; opens once the association is up (creation order is kept).
    DataChannel* create(const QString& label, int priority);
    // The DTLS role decides the parity of our stream ids (client even, server odd).
    void start(bool dtls_client);
    // All channels close at once (the association is going).
    void close_all();
    QList<DataChannel*> all() const;

    std::function<void(DataChannel*)> on_announced;

private:
    SctpTransport& m_sctp;
    std::int64_t m_remote_max;
    bool m_client = false, m_up = false;
    int m_next_stream = 0;
    std::vector<std::unique_ptr<DataChannel>> m_channels;

    DataChannel* by_stream(int stream) const;
    void connected();
    void message(std::uint16_t stream, std::uint32_t ppid, const QByteArray& data);
    void incoming_reset(std::uint16_t stream);
    void outgoing_reset(std::uint16_t stream);
    void maybe_closed(DataChannel* channel);
};

} // namespace rtc
