/*
 * Checks four codecs: whole session descriptions, single candidate lines, DCEP control messages
 * and the payload ids that mark a message as text or binary. Most checks are tables: a case struct
 * feeds a parameterised fixture, one TEST_P body holds the assertions, and the lambda at the end
 * of each instantiation turns the case's name into the test's name, so names stay unique and free
 * of punctuation. The parse cases share one valid browser offer and each changes one part of it,
 * so a refusal can be put down to that change. The written forms are checked twice, against
 * expected text or bytes and by reading them back.
 */
#include "link/stack/dcep.h"
#include "link/stack/sdp.h"

#include <gtest/gtest.h>

namespace {

using rtc::sdp::Candidate;
using rtc::sdp::Description;

// 32 bytes in upper case. The offer below has the same bytes in lower case, so comparing with this
// constant also checks that the parser normalises the case.
const QString FP = QStringLiteral("AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:"
                                  "45:67:89:AB:CD:EF:01:23:45:67:89");

// The shape of a browser's data-channel offer: session-level group, media-level credentials,
// mDNS host candidate, TCP candidate, trailing extension tokens.
const char BROWSER_OFFER[] =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:1467250027 1 udp 2122260223 192.168.0.196 46243 typ host generation 0 "
    "network-id 1\r\n"
    "a=candidate:3417010447 1 udp 2122262783 "
    "a5b7e0f1-55a8-4a43-9bd6-e2d1f0c58a2e.local 51917 typ host generation 0\r\n"
    "a=candidate:435653019 1 tcp 1845501695 192.168.0.196 9 typ host tcptype active\r\n"
    "a=candidate:842163049 1 udp 1677729535 203.0.113.7 46243 typ srflx raddr 192.168.0.196 "
    "rport 46243 generation 0\r\n"
    "a=ice-ufrag:khLS\r\n"
    "a=ice-pwd:cxLzteJaJBou3DspNaPsJhlQ\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:"
    "89"
    "\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// Takes the text by value, so the shared offer stays as it was. Every occurrence is replaced,
// which the LF-only case relies on. When `from` does not occur the text comes back unchanged, so a
// pattern here has to match the offer exactly, line ends included.
QString with(QString text, const QString& from, const QString& to) {
    return text.replace(from, to);
}

// One text and what the parser should make of it. For refused texts the fields after `accepted`
// are never compared, so those cases fill them with zeros.
struct ParseCase {
    const char* name;
    QString text;
    bool accepted;
    std::int64_t max_message_size = 0;
    // Candidates the parser keeps, not candidate lines in the text: the offer has four lines and
    // yields three.
    int candidates = 0;
    QString setup;
};

class Parse : public testing::TestWithParam<ParseCase> {};

// The expectations not taken from the case hold for each accepted text, since no accepted case
// alters those lines. The case with an audio section in front adds a second ufrag, "zzzzzz", which
// must not replace the one of the data-channel section.
TEST_P(Parse, ReadsTheDataChannelSection) {
    QString error;
    const auto d = rtc::sdp::parse(GetParam().text, &error);
    // Fatal on a mismatch, so the code below sees either an expected refusal or a description it
    // can dereference.
    ASSERT_EQ(d.has_value(), GetParam().accepted) << error.toStdString();
    if (!d) {
        // A refusal has to give its reason to the caller.
        EXPECT_FALSE(error.isEmpty());
        return;
    }
    EXPECT_EQ(d->ufrag, QStringLiteral("khLS"));
    EXPECT_EQ(d->pwd, QStringLiteral("cxLzteJaJBou3DspNaPsJhlQ"));
    EXPECT_EQ(d->fingerprint, FP);
    EXPECT_EQ(d->max_message_size, GetParam().max_message_size);
    EXPECT_EQ(d->candidates.size(), GetParam().candidates);
    EXPECT_EQ(d->setup, GetParam().setup);
    EXPECT_EQ(d->sctp_port, 5000);
    EXPECT_EQ(d->mid, QStringLiteral("0"));
}

// OFFER and FP_LINE are namespace-scope objects built from the constants above them. Within one
// source file these are initialised in order of definition, so FP has to stay before FP_LINE.
const QString OFFER = QString::fromLatin1(BROWSER_OFFER);
// Has to equal the offer's fingerprint line to the last byte, lower case and CRLF included, as
// cases remove it or move it by text replacement.
const QString FP_LINE = QStringLiteral("a=fingerprint:sha-256 ") + FP.toLower() + "\r\n";

// The refused values sit just past a limit: a ufrag of 3 characters where ICE wants 4, a password
// of 21 where it wants 22, a fingerprint cut from 32 bytes to 30. The session-level case first
// takes the fingerprint out of the media section and then puts it after the group line, so it can
// be found in that one place alone. Without a max-message-size line the result is 65536, while an
// explicit 0 is passed on as 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Parse,
    testing::Values(
        // Three UDP candidates; the TCP one is dropped.
        ParseCase{"browser_offer", OFFER, true, 262144, 3, "actpass"},
        ParseCase{"browser_answer", with(OFFER, "a=setup:actpass", "a=setup:active"), true, 262144,
                  3, "active"},
        ParseCase{"lf_only_lines", with(OFFER, "\r\n", "\n"), true, 262144, 3, "actpass"},
        ParseCase{"session_level_fingerprint",
                  with(with(OFFER, FP_LINE, ""), "a=group:BUNDLE 0\r\n",
                       "a=group:BUNDLE 0\r\n" + FP_LINE),
                  true, 262144, 3, "actpass"},
        ParseCase{"max_message_size_absent", with(OFFER, "a=max-message-size:262144\r\n", ""), true,
                  65536, 3, "actpass"},
        ParseCase{"max_message_size_zero_is_unlimited",
                  with(OFFER, "a=max-message-size:262144", "a=max-message-size:0"), true, 0, 3,
                  "actpass"},
        ParseCase{"rejected_audio_section_first",
                  with(OFFER, "m=application 9",
                       "m=audio 0 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\n"
                       "a=ice-ufrag:zzzzzz\r\nm=application 9"),
                  true, 262144, 3, "actpass"},
        ParseCase{
            "ufrag_too_short", with(OFFER, "a=ice-ufrag:khLS", "a=ice-ufrag:khL"), false, 0, 0, {}},
        ParseCase{
            "pwd_too_short",
            with(OFFER, "a=ice-pwd:cxLzteJaJBou3DspNaPsJhlQ", "a=ice-pwd:cxLzteJaJBou3DspNaPsJ"),
            false,
            0,
            0,
            {}},
        ParseCase{"no_fingerprint", with(OFFER, FP_LINE, ""), false, 0, 0, {}},
        ParseCase{"sha1_fingerprint_only",
                  with(OFFER, "a=fingerprint:sha-256", "a=fingerprint:sha-1"),
                  false,
                  0,
                  0,
                  {}},
        ParseCase{"truncated_fingerprint",
                  with(OFFER, ":67:89\r\na=setup", "\r\na=setup"),
                  false,
                  0,
                  0,
                  {}},
        ParseCase{"no_datachannel_section",
                  with(OFFER, "m=application 9 UDP/DTLS/SCTP", "m=application 9 DTLS/SCTP"),
                  false,
                  0,
                  0,
                  {}},
        ParseCase{"rejected_datachannel_port_zero",
                  with(OFFER, "m=application 9 ", "m=application 0 "),
                  false,
                  0,
                  0,
                  {}},
        ParseCase{"bad_setup", with(OFFER, "a=setup:actpass", "a=setup:holdconn"), false, 0, 0, {}},
        ParseCase{"empty", QString(), false, 0, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Descriptions captured from Chromium 156 in the interop test: an offer with mDNS host
// candidates and an answer to one of our offers.
const char CAPTURED_OFFER[] =
    "v=0\r\n"
    "o=- 916224455144766750 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:3393283365 1 udp 2113937151 0e814a43-53ea-409e-b5cc-95f7bafd7905.local 34700 typ "
    "host generation 0 network-cost 999\r\n"
    "a=candidate:19375301 1 udp 2113942271 6528160d-44e1-4adf-b3e7-b2e3d4bc371d.local 47360 typ "
    "host generation 0 network-cost 999\r\n"
    "a=ice-ufrag:v9PB\r\n"
    "a=ice-pwd:nxElSoivdWDukWA5zbI2qXiA\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "BF:E3:59:12:09:43:E9:B0:B6:89:6E:F5:46:F0:3C:30:61:63:14:25:23:B2:50:35:13:5A:9E:41:70:70:DD:"
    "1D\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";
// Differs from the offer in ways a parser could trip over: the m= line has a real port instead of
// 9, the addresses are numeric, one of them IPv6, and the password contains "/" and "+".
const char CAPTURED_ANSWER[] = "v=0\r\n"
                               "o=- 8783447906568356108 2 IN IP4 127.0.0.1\r\n"
                               "s=-\r\n"
                               "t=0 0\r\n"
                               "a=group:BUNDLE 0\r\n"
                               "a=msid-semantic: WMS\r\n"
                               "m=application 58705 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                               "c=IN IP4 192.0.2.2\r\n"
                               "a=candidate:3248091387 1 udp 2113937151 192.0.2.2 58705 typ host "
                               "generation 0 network-cost 999\r\n"
                               "a=candidate:184496411 1 udp 2113942271 fd00::2 44735 typ host "
                               "generation 0 network-cost 999\r\n"
                               "a=ice-ufrag:snMT\r\n"
                               "a=ice-pwd:rwtd41CqQjBgTZ/Ix3dUpT+0\r\n"
                               "a=ice-options:trickle\r\n"
                               "a=fingerprint:sha-256 "
                               "9A:33:5B:EE:DB:18:8D:4C:CD:38:84:03:AA:25:B0:CC:ED:A4:3F:36:A2:A4:"
                               "FD:79:21:1A:C8:57:6B:28:98:DE\r\n"
                               "a=setup:active\r\n"
                               "a=mid:0\r\n"
                               "a=sctp-port:5000\r\n"
                               "a=max-message-size:262144\r\n";

// The pointers refer to string literals and the arrays above, which live as long as the program,
// so copying a case is harmless.
struct CapturedCase {
    const char* name;
    const char* text;
    const char* ufrag;
    const char* setup;
    // Compared with the first parsed candidate, so it also pins that candidates keep the order of
    // their lines.
    const char* first_address;
    int candidates;
};

class Captured : public testing::TestWithParam<CapturedCase> {};

// The size and port expectations are fixed because both captures carry the same values for them.
TEST_P(Captured, ParsesWhatTheBrowserSends) {
    QString error;
    const auto d = rtc::sdp::parse(QString::fromLatin1(GetParam().text), &error);
    ASSERT_TRUE(d) << error.toStdString();
    EXPECT_EQ(d->ufrag, QString::fromLatin1(GetParam().ufrag));
    EXPECT_EQ(d->setup, QString::fromLatin1(GetParam().setup));
    EXPECT_EQ(d->max_message_size, 262144);
    EXPECT_EQ(d->sctp_port, 5000);
    // 32 bytes as two hex digits each, plus 31 colons between them: 64 + 31 = 95.
    EXPECT_EQ(d->fingerprint.size(), 95);
    // Fatal, because the next line indexes the list.
    ASSERT_EQ(d->candidates.size(), GetParam().candidates);
    EXPECT_EQ(d->candidates[0].address, QString::fromLatin1(GetParam().first_address));
}

// Both captures have two UDP candidates, so nothing is dropped and both counts are 2. The mDNS
// name is expected back as text, not resolved.
INSTANTIATE_TEST_SUITE_P(
    Chromium, Captured,
    testing::Values(CapturedCase{"offer_with_mdns", CAPTURED_OFFER, "v9PB", "actpass",
                                 "0e814a43-53ea-409e-b5cc-95f7bafd7905.local", 2},
                    CapturedCase{"answer", CAPTURED_ANSWER, "snMT", "active", "192.0.2.2", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The TCP line is third of four in the offer. With it dropped, the srflx line that follows moves
// up to index 2.
TEST(Candidates, MdnsAndRelatedAddressAreKept) {
    const auto d = rtc::sdp::parse(OFFER);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->candidates.size(), 3);
    EXPECT_EQ(d->candidates[1].address,
              QStringLiteral("a5b7e0f1-55a8-4a43-9bd6-e2d1f0c58a2e.local"));
    EXPECT_EQ(d->candidates[1].port, 51917);
    EXPECT_EQ(d->candidates[2].type, QStringLiteral("srflx"));
    EXPECT_EQ(d->candidates[2].related_address, QStringLiteral("192.168.0.196"));
    EXPECT_EQ(d->candidates[2].related_port, 46243);
    EXPECT_EQ(d->candidates[2].priority, 1677729535u);
}

// A candidate line without the leading "a=", as parse_candidate takes it.
struct CandidateCase {
    const char* name;
    const char* line;
};

class BadCandidate : public testing::TestWithParam<CandidateCase> {};

// Parsing a single line gives an empty result for one it cannot use. The offer's TCP line shows
// the effect one level up: the candidate is missing and the description is still accepted.
TEST_P(BadCandidate, IsSkipped) {
    EXPECT_FALSE(rtc::sdp::parse_candidate(QString::fromLatin1(GetParam().line)));
}

// Each line but the last breaks one thing in an otherwise usable candidate. "no_typ" still has
// eight tokens, so counting them would not catch it, while "short" has seven, ending before the
// type's value. 70000 is above the largest port, 65535.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadCandidate,
    testing::Values(CandidateCase{"tcp", "candidate:1 1 tcp 1 10.0.0.1 9 typ host"},
                    CandidateCase{"port_zero", "candidate:1 1 udp 1 10.0.0.1 0 typ host"},
                    CandidateCase{"port_too_big", "candidate:1 1 udp 1 10.0.0.1 70000 typ host"},
                    CandidateCase{"no_typ", "candidate:1 1 udp 1 10.0.0.1 5000 host x"},
                    CandidateCase{"short", "candidate:1 1 udp 1 10.0.0.1 5000 typ"},
                    CandidateCase{"bad_priority", "candidate:1 1 udp x 10.0.0.1 5000 typ host"},
                    CandidateCase{"not_a_candidate", "end-of-candidates"}),
    [](const auto& info) { return std::string(info.param.name); });

// A candidate and its exact text form, with neither "a=" in front nor a line end.
struct WrittenCase {
    const char* name;
    Candidate candidate;
    const char* line;
};

class WriteCandidate : public testing::TestWithParam<WrittenCase> {};

// A "%n" inside a field is text, not a place for the next field.
TEST_P(WriteCandidate, FieldsAreWrittenAsTheyAre) {
    // Filling a template one field at a time would break here: with the foundation "%2" put in
    // first, a later step would take that text for its own place.
    const QString line = rtc::sdp::write_candidate(GetParam().candidate);
    EXPECT_EQ(line, QString::fromUtf8(GetParam().line));
    // Compares the whole candidate, so a field that is lost or shifted on the way back fails, and
    // so does a line that does not parse.
    EXPECT_EQ(rtc::sdp::parse_candidate(line), GetParam().candidate);
}

// With an empty related address the raddr and rport part is left out, as the first two lines show.
// The last case puts a percent sign into each text field at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteCandidate,
    testing::Values(WrittenCase{"plain",
                                Candidate{"1", 1, 2130706431, "127.0.0.1", 40001, "host", {}, 0},
                                "candidate:1 1 udp 2130706431 127.0.0.1 40001 typ host"},
                    // An IPv6 address with its zone after a percent sign.
                    WrittenCase{"zone_in_address",
                                Candidate{"1", 1, 7, "fe80::1%2", 5000, "host", {}, 0},
                                "candidate:1 1 udp 7 fe80::1%2 5000 typ host"},
                    WrittenCase{"places_in_every_text",
                                Candidate{"%2", 1, 7, "%1.local", 9, "%6", "fe80::2%3", 3},
                                "candidate:%2 1 udp 7 %1.local 9 typ %6 raddr fe80::2%3 rport 3"}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes a description with both kinds of candidate and parses it again. The ufrag and password
// have the shortest lengths the parser accepts, 4 and 22 characters.
TEST(Write, RoundTripsThroughTheParser) {
    Description d;
    d.ufrag = QStringLiteral("abcd");
    d.pwd = QStringLiteral("0123456789012345678901");
    d.fingerprint = FP;
    d.setup = QStringLiteral("active");
    // Differs from 65536, the value a parser assumes when the line is absent, so a writer that
    // left the line out would be noticed.
    d.max_message_size = 8'100'000;
    d.candidates = {
        Candidate{"1", 1, 2130706431, "127.0.0.1", 40001, "host", {}, 0},
        Candidate{"2", 1, 1694498815, "198.51.100.4", 50000, "srflx", "127.0.0.1", 40001}};
    const QString text = rtc::sdp::write(d);
    EXPECT_TRUE(text.endsWith("a=end-of-candidates\r\n"));
    // Each CRLF holds one LF, so equal counts mean there is no bare LF.
    EXPECT_EQ(text.count("\r\n"), text.count("\n")) << "every line ends in CRLF";
    const auto back = rtc::sdp::parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ufrag, d.ufrag);
    EXPECT_EQ(back->pwd, d.pwd);
    EXPECT_EQ(back->fingerprint, d.fingerprint);
    EXPECT_EQ(back->setup, d.setup);
    EXPECT_EQ(back->max_message_size, d.max_message_size);
    EXPECT_EQ(back->candidates, d.candidates);
}

TEST(Dcep, OpenRoundTrips) {
    // Traced into the header: type 3, channel type 0, priority 256 as 01 00, four zero bytes of
    // reliability, then 5 and 7 as the lengths of "frame" and "x-proto". The expected array is
    // given its length of 12 because it contains zero bytes.
    const rtc::dcep::Open open{rtc::dcep::RELIABLE_ORDERED, 256, 0, "frame", "x-proto"};
    const QByteArray bytes = rtc::dcep::encode_open(open);
    // RFC 8832 §5.1: type, channel type, priority, reliability, label and protocol lengths.
    EXPECT_EQ(bytes.left(12), QByteArray("\x03\x00\x01\x00\x00\x00\x00\x00\x00\x05\x00\x07", 12));
    EXPECT_EQ(rtc::dcep::parse_open(bytes), open);
    // Both message kinds travel under the same payload id, so the reader has to tell them apart by
    // their bytes.
    EXPECT_FALSE(rtc::dcep::is_ack(bytes));
    EXPECT_TRUE(rtc::dcep::is_ack(rtc::dcep::encode_ack()));
}

struct DcepCase {
    const char* name;
    QByteArray bytes;
};

class BadOpen : public testing::TestWithParam<DcepCase> {};

// An OPEN is accepted only when its length is exactly what its header announces and its type
// matches.
TEST_P(BadOpen, IsRefused) {
    EXPECT_FALSE(rtc::dcep::parse_open(GetParam().bytes));
}

// 15 bytes: the 12-byte header and the label "ctl", with no protocol. The cases below cut or
// extend it.
const QByteArray CTL_OPEN = rtc::dcep::encode_open({0, 0, 0, "ctl", ""});

// Keeping 11 bytes cuts the header, and 14 leaves two of the three label bytes. One extra byte
// makes 16 where the lengths add up to 15. The wrong-type case swaps the first byte and leaves the
// rest valid.
INSTANTIATE_TEST_SUITE_P(Cases, BadOpen,
                         testing::Values(DcepCase{"ack", rtc::dcep::encode_ack()},
                                         DcepCase{"header_cut", CTL_OPEN.left(11)},
                                         DcepCase{"label_cut", CTL_OPEN.left(14)},
                                         DcepCase{"trailing_byte", CTL_OPEN + "x"},
                                         DcepCase{"wrong_type",
                                                  QByteArray(1, '\x04') + CTL_OPEN.mid(1)},
                                         DcepCase{"empty", QByteArray()}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PayloadCase {
    const char* name;
    std::uint32_t ppid;
    std::optional<rtc::dcep::Payload> payload; // absent: not a user message
};

class PayloadId : public testing::TestWithParam<PayloadCase> {};

// Ids that carry no user message compare equal to an empty optional, so the caller can tell "not
// for the user" from an empty message.
TEST_P(PayloadId, SaysTextOrBinaryAndWhetherEmpty) {
    EXPECT_EQ(rtc::dcep::payload(GetParam().ppid), GetParam().payload);
}

// The first flag says binary, the second says empty.
constexpr rtc::dcep::Payload TEXT{false, false}, BINARY{true, false};
// Empty messages have ids of their own because SCTP cannot carry a message of zero bytes: the
// sender puts in a filler and the id tells the receiver to ignore it.
constexpr rtc::dcep::Payload EMPTY_TEXT{false, true}, EMPTY_BINARY{true, true};

// RFC 8831 §8 and the IANA registry of SCTP payload protocol identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, PayloadId,
                         testing::Values(PayloadCase{"dcep_50_is_no_message", 50, std::nullopt},
                                         PayloadCase{"string_51", 51, TEXT},
                                         PayloadCase{"binary_partial_52_deprecated", 52, BINARY},
                                         PayloadCase{"binary_53", 53, BINARY},
                                         PayloadCase{"string_partial_54_deprecated", 54, TEXT},
                                         PayloadCase{"unassigned_55", 55, std::nullopt},
                                         PayloadCase{"string_empty_56", 56, EMPTY_TEXT},
                                         PayloadCase{"binary_empty_57", 57, EMPTY_BINARY},
                                         PayloadCase{"zero", 0, std::nullopt},
                                         PayloadCase{"next_after_57", 58, std::nullopt},
                                         PayloadCase{"largest", 0xffffffffU, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
