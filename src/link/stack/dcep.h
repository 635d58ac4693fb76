#pragma once
// The data channel establishment protocol (RFC 8832): the OPEN and ACK messages carried with
// payload protocol id 50 on the channel's own stream. Pure functions; safe from any thread.

#include <QByteArray>

#include <cstdint>
#include <optional>

namespace rtc::dcep {

// RFC 8831 §8: payload protocol identifiers.
inline constexpr std::uint32_t PPID_CONTROL = 50;
inline constexpr std::uint32_t PPID_STRING = 51;
inline constexpr std::uint32_t PPID_BINARY_PARTIAL = 52; // deprecated, accepted on receive
inline constexpr std::uint32_t PPID_BINARY = 53;
inline constexpr std::uint32_t PPID_STRING_PARTIAL = 54; // deprecated, accepted on receive
inline constexpr std::uint32_t PPID_STRING_EMPTY = 56;
inline constexpr std::uint32_t PPID_BINARY_EMPTY = 57;

inline constexpr std::uint8_t MESSAGE_ACK = 0x02;
inline constexpr std::uint8_t MESSAGE_OPEN = 0x03;
inline constexpr std::uint8_t RELIABLE_ORDERED = 0x00;

struct Open {
    std::uint8_t channel_type = RELIABLE_ORDERED;
    std::uint16_t priority = 0;
    std::uint32_t reliability = 0;
    QByteArray label;
    QByteArray protocol;
    bool operator==(const Open&) const = default;
};

// What the payload protocol id of a channel's message says about its content.
struct Payload {
    bool binary = false;
    bool empty = false; // the byte it carries only stands in for an empty message
    bool operator==(const Payload&) const = default;
};
// The kind of message `ppid` marks, or absent for DCEP's own id and ids we do not know.
std::optional<Payload> payload(std::uint32_t ppid);

QByteArray encode_open(const Open& open);
QByteArray encode_ack();
// The OPEN, or absent when the bytes are not a well-formed OPEN message.
std::optional<Open> parse_open(const QByteArray& message);
bool is_ack(const QByteArray& message);

} // namespace rtc::dcep
