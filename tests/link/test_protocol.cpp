/*
 * Checks the link protocol's helpers from the outside: JSON message text, binary tile and chunk
 * packets, file name cleaning, and the keys and proofs of the password exchange. Packets are
 * packed, compared with literal bytes at fixed offsets and then unpacked, so a mistake made alike
 * in both directions still shows. Tables of cases drive the parameterized fixtures, and a helper
 * adds general rules to the exact names expected. Crypto results are held against fixed outside
 * values, while fresh salts and nonces are tested by their length and by being different. No test
 * changes state that another one reads, so they may run in any order.
 */
#include "link/protocol.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(Encode, CompactWithCyrillicAsItself) {
    // Two fields besides the texts are a number and a boolean, so the check for blanks below also
    // covers the separators around values that are not strings.
    const QString text = protocol::encode(
        QJsonObject{{"t", "hello"}, {"name", "Офис — Иван"}, {"files", 1}, {"unattended", false}});
    EXPECT_TRUE(text.contains(QStringLiteral("\"name\":\"Офис — Иван\""))) << text.toStdString();
    // Escaped letters would decode to the same text, so the round trip at the end could not tell
    // the difference; this line does.
    EXPECT_FALSE(text.contains(QLatin1String("\\u")));
    // The name itself holds blanks around its dash, so it is cut out first. What remains is keys,
    // punctuation and plain values, where a blank could come from formatting alone. The work is
    // done on a copy because remove() edits the string in place.
    EXPECT_FALSE(QString(text).remove(QStringLiteral("Офис — Иван")).contains(QLatin1Char(' ')))
        << "no blanks but those of the text";
    EXPECT_EQ(protocol::decode(text)->value("name").toString(), QStringLiteral("Офис — Иван"));
}

struct DecodeCase {
    // Becomes the last part of the test's name through the lambda at the end of the table.
    // GoogleTest takes letters, digits and underscores there, and two cases of one suite must not
    // share a name.
    const char* name;
    QByteArray text;
    bool accepted;
};

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, NeedsAnObjectWithTextualType) {
    const std::optional<QJsonObject> message = protocol::decode(GetParam().text);
    // A mismatch does not stop the test here; the condition below keeps an empty result from being
    // read.
    EXPECT_EQ(message.has_value(), GetParam().accepted);
    if (message) {
        EXPECT_TRUE(message->value("t").isString());
    }
}

// The refused texts fail for different reasons: a list at the root, a missing, numeric or null
// "t", a cut-off object, and no text at all. Accepted ones show how little is demanded: an
// unfamiliar type with extra fields passes, and so does an empty type, since it is still a string.
// Judging the type's value is left to the caller.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decode,
    testing::Values(DecodeCase{"list", "[{\"t\":\"ok\"}]", false},
                    DecodeCase{"empty_object", "{}", false},
                    DecodeCase{"numeric_type", "{\"t\":5}", false},
                    DecodeCase{"null_type", "{\"t\":null}", false},
                    DecodeCase{"not_json", "{\"t\":\"ok\"", false}, DecodeCase{"empty", "", false},
                    DecodeCase{"unknown_fields", "{\"t\":\"future\",\"x\":[1,2],\"y\":{}}", true},
                    DecodeCase{"empty_type", "{\"t\":\"\"}", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Tile, HeaderIsBigEndianAndKeepsLow32BitsOfTheFrame) {
    // The length is given because the data is binary: two bytes written as escapes and the four of
    // "jpeg" make 6.
    const QByteArray data("\xff\xd8jpeg", 6);
    // The frame number is 2^32 + 1, one bit wider than the field. Its low 32 bits are 1, which is
    // what the packet and the unpacked header must show.
    const QByteArray packet =
        protocol::pack_tile((std::uint64_t{1} << 32) + 1, 1920, 1080, 256, 512, 300, 200,
                            protocol::FMT_WEBP, protocol::FLAG_LAST | protocol::FLAG_CLEAR, data);
    // The header takes 4 bytes of magic, 4 of frame number, six 16-bit fields and two single
    // bytes: 4 + 4 + 12 + 2 = 22. This must stop the test on failure, since the reads at offsets
    // 20 and 21 below rely on that size.
    ASSERT_EQ(packet.size(), 22 + 6);
    EXPECT_EQ(packet.left(4), QByteArray("VURN"));
    // Without the explicit length the literal would end at its first zero byte and compare as
    // empty.
    EXPECT_EQ(packet.mid(4, 4), QByteArray("\x00\x00\x00\x01", 4));
    // 1920 is 0x0780, so the high byte 07 comes first; little-endian order would give 80 07.
    EXPECT_EQ(packet.mid(8, 2), QByteArray("\x07\x80", 2));  // 1920
    EXPECT_EQ(packet.mid(12, 2), QByteArray("\x01\x00", 2)); // 256
    EXPECT_EQ(packet.at(20), 2);
    // Both flags share one byte as bits, so FLAG_LAST and FLAG_CLEAR together make 3.
    EXPECT_EQ(packet.at(21), 3);

    const auto unpacked = protocol::unpack_tile(packet);
    ASSERT_TRUE(unpacked.has_value());
    EXPECT_EQ(unpacked->first,
              (protocol::TileHeader{1, 1920, 1080, 256, 512, 300, 200, protocol::FMT_WEBP, 3}));
    EXPECT_EQ(unpacked->second, data);

    // The largest value of each numeric field but the flags, to catch a signed read: 65535 taken
    // as a signed 16-bit number would come back as -1. Format 255 and an empty payload must pass
    // as well.
    const auto largest = protocol::unpack_tile(protocol::pack_tile(
        0xffffffffu, 65535, 65535, 65535, 65535, 65535, 65535, 255, 0, QByteArray()));
    ASSERT_TRUE(largest.has_value());
    EXPECT_EQ(largest->first.frame, 0xffffffffu);
    EXPECT_EQ(largest->first.w, 65535);
}

struct PacketCase {
    const char* name;
    // Built with explicit lengths or fill counts where it holds zero bytes, which would otherwise
    // cut the literal short. Tile and chunk tables both use this type, though their headers differ
    // in size.
    QByteArray packet;
    bool accepted;
};

class Unpack : public testing::TestWithParam<PacketCase> {};

TEST_P(Unpack, NeedsHeaderAndMagic) {
    const auto unpacked = protocol::unpack_tile(GetParam().packet);
    ASSERT_EQ(unpacked.has_value(), GetParam().accepted);
    if (unpacked) {
        // The payload is whatever follows the 22 header bytes, and it may be empty.
        EXPECT_EQ(unpacked->second.size(), GetParam().packet.size() - 22);
    }
}

// The sizes sit on the edge: 4 + 17 = 21 bytes is refused and 4 + 18 = 22 is accepted. The
// accepted header has zeros in all its fields, so unpacking checks size and magic but does not
// reject zero dimensions. The magic is compared with case.
INSTANTIATE_TEST_SUITE_P(
    Cases, Unpack,
    testing::Values(PacketCase{"short_by_one", QByteArray("VURN") + QByteArray(17, '\0'), false},
                    PacketCase{"other_magic", QByteArray("VURM") + QByteArray(18, '\0'), false},
                    PacketCase{"lower_case_magic", QByteArray("vurn") + QByteArray(18, '\0'),
                               false},
                    PacketCase{"header_only", QByteArray("VURN") + QByteArray(18, '\0'), true},
                    PacketCase{"empty", QByteArray(), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Chunk, MagicThenBigEndianIdModulo32Bits) {
    // A leading zero byte shows that the payload is carried by length and not as a C string.
    const QByteArray data("\x00\x01payload", 9);
    // The bytes 01 02 03 04 all differ, so a wrong byte order cannot go unnoticed, and the added
    // 2^32 must vanish from the packet.
    const QByteArray packet = protocol::pack_chunk((std::uint64_t{1} << 32) + 0x01020304, data);
    ASSERT_EQ(packet.size(), 8 + 9);
    EXPECT_EQ(packet.left(8), QByteArray("VUFD\x01\x02\x03\x04", 8));
    const auto unpacked = protocol::unpack_chunk(packet);
    ASSERT_TRUE(unpacked.has_value());
    EXPECT_EQ(unpacked->first, 0x01020304u);
    EXPECT_EQ(unpacked->second, data);

    // The largest id must come back unsigned, and a packet that is nothing but its 8-byte header
    // is still valid.
    const auto largest = protocol::unpack_chunk(protocol::pack_chunk(0xffffffffu, QByteArray()));
    ASSERT_TRUE(largest.has_value());
    EXPECT_EQ(largest->first, 0xffffffffu);
    EXPECT_TRUE(largest->second.isEmpty());
}

class UnpackChunk : public testing::TestWithParam<PacketCase> {};

TEST_P(UnpackChunk, NeedsHeaderAndMagic) {
    const auto unpacked = protocol::unpack_chunk(GetParam().packet);
    ASSERT_EQ(unpacked.has_value(), GetParam().accepted);
    if (unpacked) {
        // The id takes the 4 bytes after the magic, so the payload starts at offset 8.
        EXPECT_EQ(unpacked->second, GetParam().packet.mid(8));
    }
}

// Here the edge is 8 bytes: 7 are refused, 8 give an empty payload and 11 give the three bytes
// "abc". The tile case is long enough, so its magic alone must get it refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnpackChunk,
    testing::Values(PacketCase{"short_by_one", QByteArray("VUFD\0\0\0", 7), false},
                    PacketCase{"tile_magic", QByteArray("VURN\0\0\0\1data", 12), false},
                    PacketCase{"lower_case_magic", QByteArray("vufd\0\0\0\1", 8), false},
                    PacketCase{"header_only", QByteArray("VUFD\0\0\0\1", 8), true},
                    PacketCase{"with_data", QByteArray("VUFD\0\0\0\3abc", 11), true},
                    PacketCase{"empty", QByteArray(), false}),
    [](const auto& info) { return std::string(info.param.name); });

struct SafeNameCase {
    const char* name;
    QString input;
    QString expected;
};

// What every cleaned name must be, checked apart from the rules that produce it.
void expect_safe(const QString& out) {
    SCOPED_TRACE(out.toStdString());
    // Stops this helper before front() and back() touch an empty string. It returns from the
    // helper and not from the calling test, which goes on.
    ASSERT_FALSE(out.isEmpty());
    // Length in UTF-16 units and size in UTF-8 bytes are separate limits. A Cyrillic letter is 1
    // unit but 2 bytes, and an emoji outside the basic plane is 2 units and 4 bytes, so a name may
    // keep one limit and break the other.
    EXPECT_LE(out.size(), protocol::FILE_NAME_MAX);
    EXPECT_LE(out.toUtf8().size(), protocol::FILE_NAME_BYTES_MAX);
    EXPECT_TRUE(out.isValidUtf16()) << "half a surrogate pair";
    for (const QChar c : out) {
        EXPECT_FALSE(c.unicode() < 32 || c.unicode() == 127 ||
                     QStringLiteral("<>:\"/\\|?*").contains(c))
            << "character " << int(c.unicode());
    }
    EXPECT_NE(out.front(), QLatin1Char('.')) << "hidden";
    EXPECT_FALSE(out.front().isSpace());
    EXPECT_FALSE(out.back() == QLatin1Char('.') || out.back().isSpace())
        << "Windows drops a trailing dot or blank";
    // Windows takes the part before the first dot, blanks at its end ignored, as the device.
    static const QRegularExpression device(
        QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])\\s*(\\..*)?$"),
        QRegularExpression::CaseInsensitiveOption);
    // The pattern needs the end, or blanks and a dot, right after the device word. "con .txt"
    // matches, while "COM10.txt" and "console.txt" do not.
    EXPECT_FALSE(device.match(out).hasMatch()) << "device name";
    // The receiver's own partial files are ".NAME.ID.vurn-part" and ".NAME.ID-N.vurn-part".
    static const QRegularExpression partial(
        QStringLiteral("^\\..*\\.[0-9]+(-[0-9]+)?\\.vurn-part$"));
    EXPECT_FALSE(partial.match(out).hasMatch()) << "shaped like a partial file";
    // Cleaning is stable: a safe name stays as it is.
    EXPECT_EQ(protocol::safe_name(out), out);
}

class SafeName : public testing::TestWithParam<SafeNameCase> {};

TEST_P(SafeName, BareNameSafeOnEverySystem) {
    const QString out = protocol::safe_name(GetParam().input);
    // The exact name is pinned first; the helper then checks the general rules, which also guards
    // against a wrong expectation in the table.
    EXPECT_EQ(out, GetParam().expected);
    expect_safe(out);
    EXPECT_FALSE(out.contains(QLatin1Char('/')) || out.contains(QLatin1Char('\\')));
}

// Sample limits: "aaa….pdf" keeps 176 + 4 = 180 units, and a name without extension keeps 179. 109
// two-byte letters with ".txt" take 222 bytes, and one more letter would make 224. With 175
// letters before "   b.txt" the stem is cut at 176, ends in a blank and is trimmed to 175.
// "name\n" gives "name_", so replacing comes before trimming. The literal holding \x7f is split
// because the following c would be read as a hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeName,
    testing::Values(
        SafeNameCase{"plain", "report.pdf", "report.pdf"},
        SafeNameCase{"parent_folder_and_device", "../CON.txt", "_CON.txt"},
        SafeNameCase{"only_parent", "..", "file"}, SafeNameCase{"parent_then_name", "../x", "x"},
        SafeNameCase{"deep_escape", "../../../../etc/passwd", "passwd"},
        SafeNameCase{"absolute", "/etc/shadow", "shadow"},
        SafeNameCase{"trailing_slash", "dir/", "file"}, SafeNameCase{"empty", "", "file"},
        SafeNameCase{"three_dots", "...", "file"}, SafeNameCase{"blank_dot_blank", " . ", "file"},
        SafeNameCase{"backslashes", "a\\b\\c.txt", "c.txt"},
        SafeNameCase{"windows_drive", "C:\\x\\y", "y"},
        SafeNameCase{"forbidden_characters", "x:y?.txt", "x_y_.txt"},
        SafeNameCase{"all_forbidden", "<>:\"|?*", "_______"},
        SafeNameCase{"control_and_del",
                     QString("a\tb\x7f"
                             "c\x01.txt"),
                     "a_b_c_.txt"},
        SafeNameCase{"newline_at_end_is_replaced_not_trimmed", "name\n", "name_"},
        SafeNameCase{"leading_dots_dropped", ".bashrc", "bashrc"},
        SafeNameCase{"blanks_and_dots_trimmed", "  . x.txt . ", "x.txt"},
        SafeNameCase{"device_any_case", "lpt1", "_lpt1"},
        SafeNameCase{"device_first_part", "CON.tar.gz", "_CON.tar.gz"},
        SafeNameCase{"device_with_extension", "con.txt", "_con.txt"},
        SafeNameCase{"com9_and_com0", "com9.log", "_com9.log"},
        SafeNameCase{"not_a_device", "COM10.txt", "COM10.txt"},
        SafeNameCase{"device_inside_word", "console.txt", "console.txt"},
        SafeNameCase{"cyrillic_kept", "Отчёт за май.docx", "Отчёт за май.docx"},
        SafeNameCase{"long_without_extension", QString(300, 'a'), QString(179, 'a')},
        SafeNameCase{"long_with_extension", QString(300, 'a') + ".pdf", QString(176, 'a') + ".pdf"},
        SafeNameCase{"long_extension_cut_to_20", "x." + QString(30, 'e'), "x." + QString(20, 'e')},
        SafeNameCase{"stem_cut_before_spaces", QString(175, 'a') + "   b.txt",
                     QString(175, 'a') + ".txt"},
        SafeNameCase{"stem_only_dots_and_blanks", ". .txt", "file.txt"},
        // One pass of the rules would leave "CON.txt", ".x.5.vurn-part", "a." and a trailing blank.
        SafeNameCase{"device_then_blank", "CON .txt", "_CON.txt"},
        SafeNameCase{"device_then_blank_before_dots", "nul .tar.gz", "_nul .tar.gz"},
        SafeNameCase{"dot_blank_dot_like_partial_file", ". .x.5.vurn-part", "x.5.vurn-part"},
        SafeNameCase{"blank_dot_blank_dot_at_end", "a . .", "a"},
        SafeNameCase{"extension_cut_at_blank", "x." + QString(19, 'e') + " f",
                     "x." + QString(19, 'e')},
        SafeNameCase{"stem_cut_to_device", "CON" + QString(200, ' ') + "x", "_CON"},
        // Linux takes 255 bytes per name, and the partial file needs room around it.
        SafeNameCase{"cyrillic_cut_to_its_bytes", QString(121, QChar(0x0444)) + ".txt",
                     QString(109, QChar(0x0444)) + ".txt"},
        SafeNameCase{"cyrillic_without_extension", QString(179, QChar(0x0436)),
                     QString(111, QChar(0x0436))},
        SafeNameCase{"cyrillic_cut_then_blanks_trimmed", QString(109, QChar(0x0444)) + " bc.txt",
                     QString(109, QChar(0x0444)) + ".txt"},
        SafeNameCase{"emoji_cut_between_pairs", QString::fromUtf8("\xF0\x9F\x98\x80").repeated(100),
                     QString::fromUtf8("\xF0\x9F\x98\x80").repeated(55)},
        SafeNameCase{"emoji_extension_cut_between_pairs",
                     "x.a" + QString::fromUtf8("\xF0\x9F\x98\x80").repeated(15),
                     "x.a" + QString::fromUtf8("\xF0\x9F\x98\x80").repeated(9)},
        SafeNameCase{"emoji_stem_cut_to_room_between_pairs",
                     "a" + QString::fromUtf8("\xF0\x9F\x98\x80").repeated(100) + ".t",
                     "a" + QString::fromUtf8("\xF0\x9F\x98\x80").repeated(55) + ".t"}),
    [](const auto& info) { return std::string(info.param.name); });

// Names picked to trip the order of the rules: whatever comes out is safe and cleans to itself.
TEST(SafeName, AwkwardNamesSettleOnASafeName) {
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    // No expected names are given, since the properties are what counts. U+00A0 and U+3000 are
    // blanks to Qt as well, so trimming plain spaces would not be enough. In "../. .con .txt"
    // dropping the folder and the leading dots uncovers a device name that was not at the front
    // before.
    const QString inputs[] = {
        "CON .txt",
        ". .x.5.vurn-part",
        ". .x.5-2.vurn-part",
        "..x.12.vurn-part",
        "a . .",
        "con .  .txt",
        "CoN",
        "nul.",
        " aux . ",
        "COM1 .tar.gz",
        "lpt9 . .log",
        "Com3\u00a0.txt",
        "prn . prn",
        ". . .",
        " .. ",
        "...  ...",
        ".\u00a0.",
        "\u3000.\u3000",
        QString(300, '.'),
        QString(300, 'a') + "." + QString(30, 'b'),
        QString(170, 'a') + "." + QString(19, 'e') + "   xyz",
        "x." + QString(19, 'e') + "\u00a0f",
        "x." + QString(20, 'e') + ".",
        "CON" + QString(200, ' ') + "x",
        "CON" + QString(200, ' ') + "x.txt",
        "aux" + QString(200, '.') + "b",
        QString(178, 'a') + " . . . . b",
        QString(176, 'a') + "  ." + QString(30, 'e'),
        "Отчёт .",
        "  Файл . ",
        QString(150, QChar(0x0436)) + " . " + QString(25, QChar(0x0436)),
        "Отчёт." + QString(25, QChar(0x0444)) + " x",
        emoji.repeated(60) + " .txt",
        "\x01\x02",
        "\n.txt",
        "a\r\n",
        ". \x7f .",
        "name\u00a0",
        "x.txt\u3000",
        "../. .con .txt",
        "dir\\ . .bashrc",
    };
    for (const QString& input : inputs) {
        // The helper's own trace shows the cleaned name, which does not tell which input it came
        // from.
        SCOPED_TRACE(input.toStdString());
        expect_safe(protocol::safe_name(input));
    }
}

// Published vectors: the crypto is checked against outside values, not against itself.
TEST(Crypto, MatchesPublishedVectors) {
    // PBKDF2-HMAC-SHA256, "password" / "salt" (the RFC 6070 inputs with SHA-256).
    EXPECT_EQ(protocol::pbkdf2_sha256("password", "salt", 1, 32).toHex(),
              "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
    // One round would pass even if the repeated hashing were broken; 4096 rounds exercise the
    // loop. The 64-byte result below needs two SHA-256 blocks of 32 bytes, so it also covers the
    // block counter.
    EXPECT_EQ(protocol::pbkdf2_sha256("password", "salt", 4096, 32).toHex(),
              "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
    // RFC 7914 section 11.
    EXPECT_EQ(protocol::pbkdf2_sha256("passwd", "salt", 1, 64).toHex(),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    // RFC 4231 test cases 1, 2 and 6.
    EXPECT_EQ(protocol::hmac_sha256(QByteArray(20, '\x0b'), "Hi There").toHex(),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    // Going through proof() fixes its form: the key comes first, the nonce is the message, and the
    // result is the HMAC as lower-case hex text.
    EXPECT_EQ(protocol::proof("Jefe", "what do ya want for nothing?"),
              QStringLiteral("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    // SHA-256 works in blocks of 64 bytes, so HMAC must hash this 131-byte key down before using
    // it; the shorter keys above never reach that step.
    EXPECT_EQ(protocol::hmac_sha256(QByteArray(131, '\xaa'),
                                    "Test Using Larger Than Block-Size Key - Hash Key First")
                  .toHex(),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(PasswordKey, RoundsLengthAndSaltMatter) {
    QByteArray salt;
    // Bytes 0 to 15. The first is zero, so a salt handled as a C string would be lost entirely.
    for (int i = 0; i < 16; ++i)
        salt += static_cast<char>(i);
    // Computed with an independent PBKDF2 implementation: 120000 rounds of the UTF-8 bytes.
    EXPECT_EQ(protocol::password_key(QStringLiteral("пароль-1"), salt).toHex(),
              "4ff16c575a63eda63ecd5d19c072892f68ce4c56752d129d29a692aa3f95237d");
    EXPECT_EQ(protocol::password_key(QString(), QByteArray(16, '\0')).toHex(),
              "f0ed920f5141a1368d8bc7c294523af52d16c0672d7b9d1c7bb586ee140d1008");

    const QByteArray a = protocol::new_salt();
    const QByteArray b = protocol::new_salt();
    EXPECT_EQ(a.size(), 16);
    // Two draws of 16 random bytes could be equal in principle, but the odds are negligible.
    EXPECT_NE(a, b);
    // The same password and salt must give the same key again, or two sides could not agree on it;
    // the next line shows that the salt really enters the result.
    EXPECT_EQ(protocol::password_key("x", a), protocol::password_key("x", a));
    EXPECT_NE(protocol::password_key("x", a), protocol::password_key("x", b));
}

TEST(Random, FreshNoncesEachTime) {
    std::set<QByteArray> seen;
    for (int i = 0; i < 64; ++i) {
        const QByteArray nonce = protocol::new_nonce();
        ASSERT_EQ(nonce.size(), 24);
        seen.insert(nonce);
    }
    // A set drops duplicates, so 64 entries after 64 inserts mean that no nonce was repeated.
    EXPECT_EQ(seen.size(), 64u);
}

struct VerifyCase {
    const char* name;
    // Makes the text to verify while the test runs. The nonce is fresh on each run, so the table
    // cannot hold a ready proof and instead describes how to alter the good one or swap it for the
    // other.
    std::function<QString(const QString& good, const QString& other_nonce)> given;
    bool accepted;
};

class Verify : public testing::TestWithParam<VerifyCase> {};

TEST_P(Verify, ComparesTheLowercasedProof) {
    const QByteArray key = protocol::password_key(QStringLiteral("тайна"), QByteArray(16, 's'));
    const QByteArray nonce = protocol::new_nonce();
    const QString good = protocol::proof(key, nonce);
    // 32 bytes of HMAC written as hex give 64 characters. The table's last case writes to index
    // 63, so a shorter proof must end the test before that.
    ASSERT_EQ(good.size(), 64);
    ASSERT_EQ(good, good.toLower());
    // Same key, other nonce: a well-formed proof that must still be refused, since it answers a
    // different challenge.
    const QString other = protocol::proof(key, protocol::new_nonce());
    EXPECT_EQ(protocol::verify(key, nonce, GetParam().given(good, other)), GetParam().accepted);
}

// Letter case is forgiven, but length is not: a good proof with one character more or less fails,
// so matching a prefix is not enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, Verify,
    testing::Values(
        VerifyCase{"exact", [](const QString& g, const QString&) { return g; }, true},
        VerifyCase{"upper_case", [](const QString& g, const QString&) { return g.toUpper(); },
                   true},
        VerifyCase{"empty", [](const QString&, const QString&) { return QString(); }, false},
        VerifyCase{"other_nonce", [](const QString&, const QString& o) { return o; }, false},
        VerifyCase{"one_more_character",
                   [](const QString& g, const QString&) { return g + QLatin1Char('0'); }, false},
        VerifyCase{"one_less_character",
                   [](const QString& g, const QString&) { return g.chopped(1); }, false},
        VerifyCase{"last_character_changed",
                   [](const QString& g, const QString&) {
                       QString t = g;
                       // The new character must differ from the old one, whatever that was: '0'
                       // becomes '1' and anything else becomes '0'. Changing the last position
                       // shows that the comparison runs to the end.
                       t[63] = t[63] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
                       return t;
                   },
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
