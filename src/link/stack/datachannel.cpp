/*
 * Runs many labelled channels over one SCTP association. DataChannels owns the channels and hooks
 * the transport's callbacks, finds the channel by stream id and passes the event on; a DataChannel
 * sends straight to the transport through its pointer. Call start before the association comes up,
 * because it sets the first stream id. Channels created earlier wait in Connecting until connected
 * gives them a stream and sends their OPEN. A closed channel stays in the list, so pointers to it
 * remain valid as long as the DataChannels object lives.
 */
#include "link/stack/datachannel.h"

#include "link/stack/dcep.h"
#include "link/stack/rtc_log.h"
#include "link/stack/sctp.h"

#include <vector>

namespace rtc {

// The state is stored before the handler runs, so a handler that asks for it sees the new one.
// Setting the same state again does nothing, which keeps on_close from firing twice; Closing has
// no handler.
void DataChannel::set_state(State state) {
    if (m_state == state)
        return;
    m_state = state;
    if (state == State::Open && on_open)
        on_open();
    if (state == State::Closed && on_close)
        on_close();
}

bool DataChannel::send(const QByteArray& data, bool binary) {
    if (m_state != State::Open || !m_sctp)
        return false;
    // A limit of 0 means none. With a limit of 1000, a message of 1000 bytes passes and one of
    // 1001 is refused.
    if (m_remote_max > 0 && data.size() > m_remote_max)
        return false;
    // RFC 8831 §6.6: empty messages travel as one byte with their own PPID.
    if (data.isEmpty())
        return m_sctp->send(uint16_t(m_stream),
                            binary ? dcep::PPID_BINARY_EMPTY : dcep::PPID_STRING_EMPTY,
                            QByteArray(1, '\0'));
    return m_sctp->send(uint16_t(m_stream), binary ? dcep::PPID_BINARY : dcep::PPID_STRING, data);
}

// Gives 0 while no stream is assigned or after the association is gone, as nothing can be queued
// then.
std::int64_t DataChannel::buffered() const {
    return m_sctp && m_stream >= 0 ? m_sctp->buffered(uint16_t(m_stream)) : 0;
}

void DataChannel::set_priority(int priority) {
    // Kept even without a stream, because connected hands the stored value to the transport once
    // the stream id exists.
    m_priority = priority;
    if (m_sctp && m_stream >= 0)
        m_sctp->set_priority(uint16_t(m_stream), priority);
}

void DataChannel::close() {
    if (m_state == State::Closing || m_state == State::Closed)
        return;
    // Without a stream or transport there is no reset to wait for, so the channel closes at once.
    // Otherwise it stays in Closing until maybe_closed has seen both resets.
    if (!m_sctp || m_stream < 0) {
        set_state(State::Closed);
        return;
    }
    set_state(State::Closing);
    if (!m_out_reset)
        m_sctp->reset_outgoing(uint16_t(m_stream));
}

// The transport must outlive this object, which keeps a reference to it. The callbacks capture
// this, so the object must also stay at one address.
DataChannels::DataChannels(SctpTransport& sctp, std::int64_t remote_max)
    : m_sctp(sctp), m_remote_max(remote_max) {
    m_sctp.on_connected = [this] { connected(); };
    m_sctp.on_message = [this](std::uint16_t stream, std::uint32_t ppid, const QByteArray& data) {
        message(stream, ppid, data);
    };
    m_sctp.on_oversized = [this](std::uint16_t stream, std::int64_t size) {
        if (DataChannel* c = by_stream(stream); c && c->on_oversized)
            c->on_oversized(size);
    };
    m_sctp.on_incoming_reset = [this](std::uint16_t stream) { incoming_reset(stream); };
    m_sctp.on_outgoing_reset = [this](std::uint16_t stream) { outgoing_reset(stream); };
    m_sctp.on_buffered = [this] {
        // Handlers may create channels: iterate over a snapshot.
        for (DataChannel* c : all())
            if (c->on_buffered)
                c->on_buffered();
    };
}

DataChannels::~DataChannels() {
    for (auto& c : m_channels)
        c->m_sctp = nullptr;
}

DataChannel* DataChannels::create(const QString& label, int priority) {
    auto channel = std::make_unique<DataChannel>();
    channel->m_label = label;
    channel->m_sctp = &m_sctp;
    channel->m_remote_max = m_remote_max;
    channel->m_priority = priority;
    DataChannel* raw = channel.get();
    m_channels.push_back(std::move(channel));
    // Before the association is up, the channel is only stored and connected opens it later.
    if (m_up) {
        // Created after the association came up: open it right away.
        raw->m_stream = m_next_stream;
        m_next_stream += 2;
        m_sctp.set_priority(uint16_t(raw->m_stream), priority);
        const QByteArray open =
            dcep::encode_open({dcep::RELIABLE_ORDERED, 0, 0, label.toUtf8(), {}});
        m_sctp.send(uint16_t(raw->m_stream), dcep::PPID_CONTROL, open);
        // The caller hasn't got the pointer yet and so can't have set on_open; it learns from
        // is_open on the returned channel that it may send.
        raw->set_state(DataChannel::State::Open);
    }
    return raw;
}

void DataChannels::start(bool dtls_client) {
    m_client = dtls_client;
    // Ids then grow by 2, giving 0, 2, 4 for the client and 1, 3, 5 for the server, so both sides
    // can open channels without picking the same id.
    m_next_stream = dtls_client ? 0 : 1;
}

// Returns a separate list of pointers, so callers can loop over it while a handler adds channels
// and makes m_channels reallocate.
QList<DataChannel*> DataChannels::all() const {
    QList<DataChannel*> out;
    for (const auto& c : m_channels)
        out.append(c.get());
    return out;
}

void DataChannels::close_all() {
    for (DataChannel* c : all()) {
        // Cleared before the state changes, so an on_close handler that calls send or close no
        // longer reaches the association.
        c->m_sctp = nullptr;
        c->set_state(DataChannel::State::Closed);
    }
}

DataChannel* DataChannels::by_stream(int stream) const {
    // Closed channels keep their id but are skipped, which lets a stream be used again. Channels
    // without a stream hold -1, which no 16-bit id from the transport matches.
    for (const auto& c : m_channels)
        if (c->m_stream == stream && c->m_state != DataChannel::State::Closed)
            return c.get();
    return nullptr;
}

void DataChannels::connected() {
    // Set before any handler runs: a channel created inside on_open isn't in the lists taken
    // below, so create has to open it itself.
    m_up = true;
    // RFC 8832 §6: the OPEN goes first on the channel's stream; data may follow at once since
    // the stream is ordered.
    for (DataChannel* c : all()) {
        if (!c->m_local || c->m_stream >= 0 || c->m_state != DataChannel::State::Connecting)
            continue;
        c->m_stream = m_next_stream;
        m_next_stream += 2;
        m_sctp.set_priority(uint16_t(c->m_stream), c->m_priority);
        m_sctp.send(uint16_t(c->m_stream), dcep::PPID_CONTROL,
                    dcep::encode_open({dcep::RELIABLE_ORDERED, 0, 0, c->m_label.toUtf8(), {}}));
    }
    // A second loop, so that the OPENs of all waiting channels are queued in creation order before
    // the first on_open runs. The state is checked again because an earlier handler may have
    // closed a later channel.
    for (DataChannel* c : all())
        if (c->m_local && c->m_stream >= 0 && c->m_state == DataChannel::State::Connecting)
            c->set_state(DataChannel::State::Open);
}

void DataChannels::message(std::uint16_t stream, std::uint32_t ppid, const QByteArray& data) {
    DataChannel* c = by_stream(stream);
    if (ppid == dcep::PPID_CONTROL) {
        if (dcep::is_ack(data))
            return; // our channels are usable right after their OPEN
        const auto open = dcep::parse_open(data);
        if (!open) {
            qCWarning(lcRtc) << "DCEP: malformed message on stream" << stream;
            return;
        }
        // The opener's parity is the other side's; an id in use is refused.
        const bool parity_ok = (stream % 2 == 0) != m_client;
        // For a client, stream 1 gives false != true and is accepted, while stream 2 gives true !=
        // true and is refused. The reset tells the opener that its channel won't work.
        if (c || !parity_ok) {
            qCWarning(lcRtc) << "DCEP: refused OPEN on stream" << stream;
            m_sctp.reset_outgoing(stream);
            return;
        }
        auto channel = std::make_unique<DataChannel>();
        channel->m_label = QString::fromUtf8(open->label);
        channel->m_sctp = &m_sctp;
        channel->m_remote_max = m_remote_max;
        channel->m_stream = stream;
        channel->m_local = false;
        DataChannel* raw = channel.get();
        m_channels.push_back(std::move(channel));
        // Queued before on_announced, so whatever the handler sends follows the ACK on this
        // ordered stream. The state is set directly because a new channel has no on_open;
        // on_announced does that job and is the place to set the handlers.
        m_sctp.send(stream, dcep::PPID_CONTROL, dcep::encode_ack());
        raw->m_state = DataChannel::State::Open;
        if (on_announced)
            on_announced(raw);
        return;
    }
    if (!c || c->m_state != DataChannel::State::Open)
        return;
    const std::optional<dcep::Payload> kind = dcep::payload(ppid);
    if (!kind) {
        qCWarning(lcRtc) << "DCEP: unknown payload id" << ppid;
        return;
    }
    // An empty message arrives as one filler byte, so the handler is given an empty array instead
    // of that byte.
    if (c->on_message)
        c->on_message(kind->empty ? QByteArray() : data, kind->binary);
}

void DataChannels::incoming_reset(std::uint16_t stream) {
    DataChannel* c = by_stream(stream);
    if (!c)
        return;
    c->m_in_reset = true;
    // The peer closed: answer with our own reset, or the other side stays "closing".
    if (!c->m_out_reset && c->m_state != DataChannel::State::Closing) {
        // Set directly, as Closing has no handler. If close was called here first, the state is
        // already Closing and the reset already requested, so it isn't asked for twice.
        c->m_state = DataChannel::State::Closing;
        m_sctp.reset_outgoing(stream);
    }
    maybe_closed(c);
}

// Marks our direction as finished. When we close first this usually precedes the peer's reset, and
// when the peer closes first it completes the pair; either order ends in maybe_closed.
void DataChannels::outgoing_reset(std::uint16_t stream) {
    DataChannel* c = by_stream(stream);
    if (!c)
        return;
    c->m_out_reset = true;
    maybe_closed(c);
}

void DataChannels::maybe_closed(DataChannel* c) {
    if (c->m_in_reset && c->m_out_reset)
        c->set_state(DataChannel::State::Closed);
}

} // namespace rtc
