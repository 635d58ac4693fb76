/*
 * Translates between bytes and the small control messages that open and acknowledge a data
 * channel, and sorts payload ids into text or binary, empty or not. The functions keep no state,
 * and malformed input gives an absent value.
 */
#include "link/stack/dcep.h"

#include <QtEndian>

namespace rtc::dcep {

namespace {
constexpr int OPEN_HEADER = 12; // RFC 8832 §5.1
}

std::optional<Payload> payload(std::uint32_t ppid) {
    // The partial ids yield the same kinds as the whole ones; an unknown id is left to the caller.
    switch (ppid) {
    case PPID_STRING:
    case PPID_STRING_PARTIAL:
        return Payload{false, false};
    case PPID_BINARY:
    case PPID_BINARY_PARTIAL:
        return Payload{true, false};
    case PPID_STRING_EMPTY:
        return Payload{false, true};
    case PPID_BINARY_EMPTY:
        return Payload{true, true};
    default:
        return std::nullopt;
    }
}

// The fixed header is followed by the label and then the protocol. Each length field has 16 bits,
// so neither may exceed 65535 bytes. The label "ctl" with no protocol makes 12 + 3 = 15 bytes.
QByteArray encode_open(const Open& open) {
    QByteArray out(OPEN_HEADER, '\0');
    auto* p = reinterpret_cast<uchar*>(out.data());
    p[0] = MESSAGE_OPEN;
    p[1] = open.channel_type;
    qToBigEndian<quint16>(open.priority, p + 2);
    qToBigEndian<quint32>(open.reliability, p + 4);
    qToBigEndian<quint16>(static_cast<quint16>(open.label.size()), p + 8);
    qToBigEndian<quint16>(static_cast<quint16>(open.protocol.size()), p + 10);
    out += open.label;
    out += open.protocol;
    return out;
}

QByteArray encode_ack() {
    return QByteArray(1, static_cast<char>(MESSAGE_ACK));
}

std::optional<Open> parse_open(const QByteArray& message) {
    if (message.size() < OPEN_HEADER || static_cast<uchar>(message[0]) != MESSAGE_OPEN)
        return std::nullopt;
    const auto* p = reinterpret_cast<const uchar*>(message.constData());
    Open open;
    open.channel_type = p[1];
    open.priority = qFromBigEndian<quint16>(p + 2);
    open.reliability = qFromBigEndian<quint32>(p + 4);
    const int label_size = qFromBigEndian<quint16>(p + 8);
    const int protocol_size = qFromBigEndian<quint16>(p + 10);
    // The size must match exactly, so both mid calls stay in range and trailing bytes are refused:
    // with a 3-byte label and no protocol, 15 bytes pass and 16 don't.
    if (message.size() != OPEN_HEADER + label_size + protocol_size)
        return std::nullopt;
    open.label = message.mid(OPEN_HEADER, label_size);
    open.protocol = message.mid(OPEN_HEADER + label_size, protocol_size);
    return open;
}

bool is_ack(const QByteArray& message) {
    return message.size() == 1 && static_cast<uchar>(message[0]) == MESSAGE_ACK;
}

} // namespace rtc::dcep
