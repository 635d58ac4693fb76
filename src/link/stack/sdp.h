#pragma once
// The session description of a data-channel-only connection: one application section carrying
// ICE credentials, the DTLS fingerprint and role, the SCTP port and every candidate (no
// trickle). Pure functions; safe from any thread.

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace rtc::sdp {

inline constexpr int DEFAULT_SCTP_PORT = 5000;
// RFC 8841 §6: a peer that states no max-message-size accepts 64 KiB.
inline constexpr std::int64_t DEFAULT_MAX_MESSAGE_SIZE = 65536;

struct Candidate {
    QString foundation;
    int component = 1;
    std::uint32_t priority = 0;
    QString address; // an IP address or, from browsers, a "<uuid>.local" name
    int port = 0;
    QString type; // host, srflx, prflx, relay
    QString related_address;
    int related_port = 0;
    bool operator==(const Candidate&) const = default;
};

struct Description {
    QString ufrag;
    QString pwd;
    QString fingerprint; // SHA-256, upper-case hex with colons
    QString setup;       // actpass, active or passive
    QString mid = QStringLiteral("0");
    int sctp_port = DEFAULT_SCTP_PORT;
    std::int64_t max_message_size = DEFAULT_MAX_MESSAGE_SIZE; // 0: no limit
    QList<Candidate> candidates;
};

// CRLF-terminated SDP text.
QString write(const Description& description);
// The description, or absent with the reason in `error`.
std::optional<Description> parse(const QString& text, QString* error = nullptr);

// One "candidate:..." attribute value (without "a="), or absent for TCP and malformed lines.
std::optional<Candidate> parse_candidate(const QString& value);
QString write_candidate(const Candidate& candidate);

} // namespace rtc::sdp
