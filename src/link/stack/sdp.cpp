/*
 * Turns a Description into SDP text and back for a connection with one data-channel section.
 * write() puts the fields between fixed lines and leaves each candidate to write_candidate().
 * parse() walks the text line by line and gathers session-level and media-level attributes in two
 * separate Attributes, which it merges only after the last line, so the order of attributes within
 * a section does not matter. Credentials, fingerprint and setup are checked on the merged values;
 * a bad port or message size ends the parse at once.
 */
#include "link/stack/sdp.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>

namespace rtc::sdp {

namespace {

const QString CRLF = QStringLiteral("\r\n");

// 31 pairs with a colon and a last one without make 32 bytes, the length of a SHA-256 digest.
bool valid_fingerprint(const QString& hex) {
    static const QRegularExpression pattern(
        QStringLiteral("^([0-9A-Fa-f]{2}:){31}[0-9A-Fa-f]{2}$"));
    return pattern.match(hex).hasMatch();
}

// Attributes that may sit at session level and be overridden by the media section.
struct Attributes {
    QString ufrag, pwd, fingerprint, setup;

    // True means the name is one of the four, even when its value was not stored, so the caller
    // looks no further. A repeated attribute overwrites the earlier one.
    bool take(const QString& name, const QString& value) {
        if (name == QLatin1String("ice-ufrag"))
            ufrag = value;
        else if (name == QLatin1String("ice-pwd"))
            pwd = value;
        else if (name == QLatin1String("setup"))
            setup = value;
        else if (name == QLatin1String("fingerprint")) {
            const qsizetype blank = value.indexOf(QLatin1Char(' '));
            if (blank < 0)
                return true;
            // Other hashes are consumed but not kept: a peer that lists sha-1 and sha-256 lines
            // ends up with the sha-256 one, whatever their order.
            if (value.left(blank).compare(QLatin1String("sha-256"), Qt::CaseInsensitive) == 0)
                fingerprint = value.mid(blank + 1).trimmed().toUpper();
        } else
            return false;
        return true;
    }
};

} // namespace

QString write_candidate(const Candidate& c) {
    // Joined, not a chain of arg(): a chained arg() would read a "%2" inside a field as a place
    // for the next one.
    const QChar blank = QLatin1Char(' ');
    QString line = QLatin1String("candidate:") + c.foundation + blank +
                   QString::number(c.component) + QLatin1String(" udp ") +
                   QString::number(c.priority) + blank + c.address + blank +
                   QString::number(c.port) + QLatin1String(" typ ") + c.type;
    // raddr and rport go out as a pair or not at all; a candidate without a related address ends
    // after its type.
    if (!c.related_address.isEmpty())
        line += QLatin1String(" raddr ") + c.related_address + QLatin1String(" rport ") +
                QString::number(c.related_port);
    return line;
}

std::optional<Candidate> parse_candidate(const QString& value) {
    QString text = value;
    if (text.startsWith(QLatin1String("a=")))
        text = text.mid(2);
    if (!text.startsWith(QLatin1String("candidate:")))
        return std::nullopt;
    // 10 is the length of "candidate:". The tokens are then foundation, component, transport,
    // priority, address, port, "typ" and type, hence at least eight; repeated spaces do no harm.
    const QStringList f = text.mid(10).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (f.size() < 8 || f[6] != QLatin1String("typ"))
        return std::nullopt;
    if (f[2].compare(QLatin1String("udp"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    Candidate c;
    bool ok_component = false, ok_priority = false, ok_port = false;
    c.foundation = f[0];
    c.component = f[1].toInt(&ok_component);
    c.priority = f[3].toUInt(&ok_priority);
    c.address = f[4];
    c.port = f[5].toInt(&ok_port);
    c.type = f[7];
    if (!ok_component || !ok_priority || !ok_port || c.port <= 0 || c.port > 65535 ||
        c.address.isEmpty() || c.foundation.isEmpty())
        return std::nullopt;
    // Extensions come in name/value pairs; an odd trailing token is ignored.
    for (qsizetype i = 8; i + 1 < f.size(); i += 2) {
        // Unknown names are skipped together with their value, which keeps the pairs aligned: in
        // "generation 0 raddr X", i is 8 for generation and 10 for raddr. An rport that is not a
        // number becomes 0 and does not refuse the candidate.
        if (f[i] == QLatin1String("raddr"))
            c.related_address = f[i + 1];
        else if (f[i] == QLatin1String("rport"))
            c.related_port = f[i + 1].toInt();
    }
    return c;
}

QString write(const Description& d) {
    // Dropping two bits keeps the id below 2^62, so it also fits a signed 64-bit number.
    const quint64 session_id = QRandomGenerator::system()->generate64() >> 2;
    QString out;
    out += QStringLiteral("v=0") + CRLF;
    out += QStringLiteral("o=- %1 2 IN IP4 127.0.0.1").arg(session_id) + CRLF;
    out += QStringLiteral("s=-") + CRLF;
    out += QStringLiteral("t=0 0") + CRLF;
    // The group must name the same mid as the a=mid line below, or the section would not belong to
    // the bundle.
    out += QStringLiteral("a=group:BUNDLE %1").arg(d.mid) + CRLF;
    out += QStringLiteral("a=msid-semantic: WMS") + CRLF;
    // Port 9 and the null address on the next line are the customary placeholders of ICE; the real
    // addresses are in the candidate lines.
    out += QStringLiteral("m=application 9 UDP/DTLS/SCTP webrtc-datachannel") + CRLF;
    out += QStringLiteral("c=IN IP4 0.0.0.0") + CRLF;
    out += QStringLiteral("a=mid:%1").arg(d.mid) + CRLF;
    out += QStringLiteral("a=ice-ufrag:%1").arg(d.ufrag) + CRLF;
    out += QStringLiteral("a=ice-pwd:%1").arg(d.pwd) + CRLF;
    out += QStringLiteral("a=ice-options:ice2") + CRLF;
    out += QStringLiteral("a=fingerprint:sha-256 %1").arg(d.fingerprint) + CRLF;
    out += QStringLiteral("a=setup:%1").arg(d.setup) + CRLF;
    out += QStringLiteral("a=sctp-port:%1").arg(d.sctp_port) + CRLF;
    out += QStringLiteral("a=max-message-size:%1").arg(d.max_message_size) + CRLF;
    for (const Candidate& c : d.candidates)
        out += QStringLiteral("a=") + write_candidate(c) + CRLF;
    // Tells the peer that the list is complete and no candidate will follow separately.
    out += QStringLiteral("a=end-of-candidates") + CRLF;
    return out;
}

std::optional<Description> parse(const QString& text, QString* error) {
    auto fail = [error](const QString& why) -> std::optional<Description> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    Attributes session, media;
    Description d;
    // The struct presets mid to "0"; clearing it leaves a missing a=mid line visible to the caller
    // as an empty string.
    d.mid.clear();
    // before_media holds until the first m= line, in_media tells whether the latest examined m=
    // line was a data-channel section, and found stays set once one was. Attributes of a foreign
    // section, say audio ahead of the data channel, meet neither before_media nor in_media and are
    // dropped.
    bool in_media = false, found = false, done = false, before_media = true;
    bool saw_max = false, saw_port = false;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (QString line : lines) {
        // Splitting at "\n" and cutting a trailing "\r" accepts both CRLF and bare LF line ends.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.size() < 2 || line[1] != QLatin1Char('='))
            continue;
        const QChar kind = line[0];
        const QString body = line.mid(2);
        if (kind == QLatin1Char('m')) {
            before_media = false;
            if (found) {
                done = true; // only the first data-channel section counts
                continue;
            }
            const QStringList f = body.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            // In SDP a port of 0 marks a rejected section, so such a section does not count and a
            // later one can still be found.
            in_media = f.size() >= 4 && f[0] == QLatin1String("application") &&
                       f[1] != QLatin1String("0") && f[2] == QLatin1String("UDP/DTLS/SCTP") &&
                       f[3] == QLatin1String("webrtc-datachannel");
            found = in_media;
            continue;
        }
        // in_media stays true after a further m= line, so done is what keeps that section's
        // attributes out.
        if (kind != QLatin1Char('a') || done)
            continue;
        const qsizetype colon = body.indexOf(QLatin1Char(':'));
        const QString name = colon < 0 ? body : body.left(colon);
        const QString value = colon < 0 ? QString() : body.mid(colon + 1).trimmed();
        if (!in_media) {
            if (before_media)
                session.take(name, value);
            continue;
        }
        if (media.take(name, value))
            continue;
        if (name == QLatin1String("mid"))
            d.mid = value;
        else if (name == QLatin1String("sctp-port")) {
            bool ok = false;
            d.sctp_port = value.toInt(&ok);
            if (!ok || d.sctp_port <= 0 || d.sctp_port > 65535)
                return fail(QStringLiteral("bad sctp-port"));
            saw_port = true;
        } else if (name == QLatin1String("max-message-size")) {
            bool ok = false;
            d.max_message_size = value.toLongLong(&ok);
            if (!ok || d.max_message_size < 0)
                return fail(QStringLiteral("bad max-message-size"));
            saw_max = true;
        } else if (name == QLatin1String("candidate")) {
            // The whole body is passed because parse_candidate() wants the "candidate:" prefix. A
            // TCP or malformed candidate is left out without failing the description.
            if (auto c = parse_candidate(body))
                d.candidates.append(*c);
        }
    }
    if (!found)
        return fail(QStringLiteral("no data-channel section"));
    if (!saw_port)
        d.sctp_port = DEFAULT_SCTP_PORT;
    if (!saw_max)
        d.max_message_size = DEFAULT_MAX_MESSAGE_SIZE;
    // The fallback works field by field: a fingerprint given at session level combines with a
    // ufrag and pwd given in the media section.
    d.ufrag = media.ufrag.isEmpty() ? session.ufrag : media.ufrag;
    d.pwd = media.pwd.isEmpty() ? session.pwd : media.pwd;
    d.fingerprint = media.fingerprint.isEmpty() ? session.fingerprint : media.fingerprint;
    d.setup = media.setup.isEmpty() ? session.setup : media.setup;
    if (d.setup.isEmpty())
        d.setup = QStringLiteral("actpass");
    // RFC 8839 §5.4: ufrag 4-256 characters, pwd 22-256.
    if (d.ufrag.size() < 4 || d.ufrag.size() > 256)
        return fail(QStringLiteral("bad ice-ufrag"));
    if (d.pwd.size() < 22 || d.pwd.size() > 256)
        return fail(QStringLiteral("bad ice-pwd"));
    if (d.fingerprint.isEmpty())
        return fail(QStringLiteral("no sha-256 fingerprint"));
    if (!valid_fingerprint(d.fingerprint))
        return fail(QStringLiteral("bad fingerprint"));
    if (d.setup != QLatin1String("actpass") && d.setup != QLatin1String("active") &&
        d.setup != QLatin1String("passive"))
        return fail(QStringLiteral("bad setup"));
    return d;
}

} // namespace rtc::sdp
