// The pure checks of an offered release: the signed message, version order, the address rule,
// Ed25519 with its strict edges, the whole check in its order, and the clean-up rules.

#include "release/installer.h"
#include "release/release.h"
#include "signer.h"
#include "support/test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>

namespace {

using testing_support::ReleaseKey;
using testing_support::write_file;

// The tables hold keys and signatures as hex, but verify_message takes them as Base64 text. The
// message skips this step and goes in as raw bytes.
QString b64(const char* hex) {
    return QString::fromLatin1(QByteArray::fromHex(hex).toBase64());
}

// ---- Ed25519 ----

struct VectorCase {
    // Becomes the last part of the test's name, so it has to be unique in its table and hold just
    // letters, digits and underscores, or GoogleTest rejects it.
    const char* name;
    const char* key;
    const char* message;
    const char* signature;
    bool valid;
};

const char KEY_1[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The first row is R, the second S, a number with its lowest byte first. The case with L added
// keeps R and changes S alone: 5f plus ed, the lowest byte of L, is 14c, so its S begins with 4c
// and carries 1.
const char SIG_1[] = "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
const char KEY_2[] = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
// Signs the single byte 72 under KEY_2. The flipped cases turn the first byte from 92 to 93, in R,
// or the last from 00 to 01, the top of S. That S is still below the group order, so the
// verification equation has to refuse it, not the range check.
const char SIG_2[] = "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";
// y = 2 does not decode to a point of the curve.
const char NOT_A_POINT[] = "0200000000000000000000000000000000000000000000000000000000000000";

class Ed25519 : public testing::TestWithParam<VectorCase> {};

// Malformed input has to give false like a wrong signature: a short key, a long signature or bytes
// that decode to no point may not throw, as an exception would fail the case.
TEST_P(Ed25519, VerifiesExactlyTheValidSignatures) {
    const VectorCase& c = GetParam();
    // The order is message, signature, key. The last two have the same type, so a swap would
    // compile and make the valid rows fail.
    EXPECT_EQ(release::verify_message(QByteArray::fromHex(c.message), b64(c.signature), b64(c.key)),
              c.valid);
}

// RFC 8032 §7.1, tests 1, 2, 3 and SHA(abc), and forms of them that must fail.
INSTANTIATE_TEST_SUITE_P(
    Rfc8032, Ed25519,
    testing::Values(
        VectorCase{"test1_empty_message", KEY_1, "", SIG_1, true},
        VectorCase{"test2_one_byte", KEY_2, "72", SIG_2, true},
        VectorCase{"test3_two_bytes",
                   "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
                   "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
                   "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a",
                   true},
        VectorCase{"test_sha_abc",
                   "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
                   "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                   "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
                   "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
                   "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704",
                   true},
        // Test 1 with L added to S: the same value modulo L, accepted by a lax verifier.
        VectorCase{"s_not_below_group_order", KEY_1, "",
                   "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                   "4c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe24655141438e7a101b",
                   false},
        VectorCase{"other_message", KEY_2, "73", SIG_2, false},
        VectorCase{"other_key", KEY_1, "72", SIG_2, false},
        VectorCase{"one_bit_flipped_in_r", KEY_2, "72",
                   "93a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                   "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00",
                   false},
        VectorCase{"one_bit_flipped_in_s", KEY_2, "72",
                   "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                   "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c01",
                   false},
        VectorCase{"key_not_a_point", NOT_A_POINT, "", SIG_1, false},
        VectorCase{"r_not_a_point", KEY_1, "",
                   "0200000000000000000000000000000000000000000000000000000000000000"
                   "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b",
                   false},
        VectorCase{"signature_63_bytes", KEY_2, "72",
                   "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                   "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c",
                   false},
        VectorCase{"signature_65_bytes", KEY_2, "72",
                   "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                   "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c0000",
                   false},
        VectorCase{"key_31_bytes", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f70751",
                   "", SIG_1, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct Base64Case {
    const char* name;
    const char* text;
    const char* decoded; // nullptr: refused
};

class StrictBase64 : public testing::TestWithParam<Base64Case> {};

TEST_P(StrictBase64, TakesOnlyTheStandardAlphabetWithFinalPadding) {
    const Base64Case& c = GetParam();
    const std::optional<QByteArray> out = release::strict_base64(QString::fromLatin1(c.text));
    if (!c.decoded) {
        EXPECT_FALSE(out) << out->toHex().toStdString();
        return;
    }
    ASSERT_TRUE(out);
    // The expected text is taken up to its first zero byte, so a row cannot expect a zero byte in
    // the decoded data.
    EXPECT_EQ(*out, QByteArray(c.decoded));
}

// In +/8= the characters stand for 62, 63 and 60, in bits 111110 111111 111100: the first 16 bits
// are fb ff, the rest is filling. The same bytes spelled -_8= are refused. Three pads are refused
// too, since the one character left carries 6 bits and cannot fill a byte.
INSTANTIATE_TEST_SUITE_P(Cases, StrictBase64,
                         testing::Values(Base64Case{"three_bytes", "QUJD", "ABC"},
                                         Base64Case{"two_bytes", "QUI=", "AB"},
                                         Base64Case{"one_byte", "QQ==", "A"},
                                         Base64Case{"plus_and_slash", "+/8=", "\xfb\xff"},
                                         Base64Case{"line_feed", "QUJD\n", nullptr},
                                         Base64Case{"blank_inside", "QU JD", nullptr},
                                         Base64Case{"padding_missing", "QUI", nullptr},
                                         Base64Case{"padding_inside", "QQ==QUJD", nullptr},
                                         Base64Case{"url_safe_alphabet", "-_8=", nullptr},
                                         Base64Case{"three_pads", "Q===", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// The plain signature is checked first, so the next failure can come just from the line feed.
// QByteArray::fromBase64 skips such characters by default, so decoding with it alone would let the
// second text through.
TEST(Ed25519Text, ASignatureWithALineFeedAfterItFails) {
    EXPECT_TRUE(release::verify_message(QByteArray::fromHex("72"), b64(SIG_2), b64(KEY_2)));
    EXPECT_FALSE(release::verify_message(QByteArray::fromHex("72"), b64(SIG_2) + "\n", b64(KEY_2)));
    EXPECT_FALSE(release::verify_message(QByteArray::fromHex("72"), b64(SIG_2), QString()));
}

// ---- the signed message and versions ----

TEST(SignedMessage, IsFiveLinesWithTheDigestLowerCasedAndNoFinalLineFeed) {
    // AB goes in and ab comes out, so the letter case of a digest does not change what is signed.
    // A line feed after the size would make it a different message, and signatures over the old
    // form would fail.
    EXPECT_EQ(release::message("p", "1.2.3", "AB", 7),
              QByteArray("quorl-release-v1\np\n1.2.3\nab\n7"));
    // The version is carried as UTF-8, so letters outside ASCII survive, and the size is plain
    // decimal without grouping.
    EXPECT_EQ(release::message("quorl_vurn_linux", "0.4.0-бета", "00ff", 1073741824),
              QStringLiteral("quorl-release-v1\nquorl_vurn_linux\n0.4.0-бета\n00ff\n1073741824")
                  .toUtf8());
}

TEST(SignedMessage, VerifiesOverTheProductVersionDigestAndSize) {
    const ReleaseKey key;
    const QString sig = key.sign(release::message("p", "1.2.3", "ab", 7));
    EXPECT_TRUE(release::verify_signature("p", "1.2.3", "AB", 7, sig, key.public_b64()));
    // The next four lines change one signed field each: product, version, digest, size. A field
    // left out of the message would show up here as a signature that still verifies.
    EXPECT_FALSE(release::verify_signature("q", "1.2.3", "ab", 7, sig, key.public_b64()));
    EXPECT_FALSE(release::verify_signature("p", "1.2.4", "ab", 7, sig, key.public_b64()));
    EXPECT_FALSE(release::verify_signature("p", "1.2.3", "ac", 7, sig, key.public_b64()));
    EXPECT_FALSE(release::verify_signature("p", "1.2.3", "ab", 8, sig, key.public_b64()));
    EXPECT_FALSE(release::verify_signature("p", "1.2.3", "ab", 7, sig, ReleaseKey().public_b64()));
}

struct NewerCase {
    const char* candidate;
    const char* current;
    bool newer;
};

class VersionOrder : public testing::TestWithParam<NewerCase> {};

TEST_P(VersionOrder, ComparesTheRunsOfDigits) {
    const NewerCase& c = GetParam();
    // Numbers are compared, not text: 0, 3, 10 beats 0, 3, 9, although 0.3.9 sorts after 0.3.10 as
    // text.
    EXPECT_EQ(release::is_newer(c.candidate, c.current), c.newer)
        << c.candidate << " against " << c.current;
}

// When one version begins with all the numbers of the other, the longer one is newer: 1.0.0 beats
// 1.0. A text without digits counts as 0, so beta is not newer than 0. In the last row the current
// version is 2 to the power 64 minus 2 and the candidate does not fit in 64 bits; it still has to
// win, so an overflow may not wrap to a small number.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionOrder,
    testing::Values(NewerCase{"0.3.10", "0.3.9", true}, NewerCase{"0.3.9", "0.3.10", false},
                    NewerCase{"1.0.0", "1.0", true}, NewerCase{"1.0", "1.0.0", false},
                    NewerCase{"0.3.2", "0.3.2", false}, NewerCase{"v0.4", "0.3.2", true},
                    NewerCase{"beta", "0", false}, NewerCase{"0.0.1", "beta", true},
                    NewerCase{"99999999999999999999999", "18446744073709551614", true}));

TEST(VersionTuple, TakesEachRunOfDigitsAndZeroForNone) {
    EXPECT_EQ(release::version_tuple("v0.3.10-rc2"), (std::vector<quint64>{0, 3, 10, 2}));
    // One zero and not an empty list, so a version without digits still has a number to compare.
    EXPECT_EQ(release::version_tuple("beta"), std::vector<quint64>{0});
    EXPECT_EQ(release::version_tuple(""), std::vector<quint64>{0});
}

// ---- the address rule ----

struct UrlCase {
    const char* name;
    const char* download;
    const char* base;
    bool allowed;
};

class AddressRule : public testing::TestWithParam<UrlCase> {};

TEST_P(AddressRule, KeepsDownloadsOnTheService) {
    const UrlCase& c = GetParam();
    EXPECT_EQ(release::url_allowed(c.download, c.base), c.allowed)
        << c.download << " from " << c.base;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressRule,
    testing::Values(
        UrlCase{"https_same_host", "https://svc.example/r/1/vurn", "https://svc.example", true},
        UrlCase{"host_case_ignored", "https://SVC.Example/r", "https://svc.example", true},
        UrlCase{"plain_http_on_https_service", "http://svc.example/r", "https://svc.example",
                false},
        UrlCase{"plain_http_public_service", "http://svc.example/r", "http://svc.example", false},
        UrlCase{"localhost_http_8000", "http://localhost:8000/r", "http://localhost:8000", true},
        UrlCase{"loopback_http", "http://127.0.0.1:8000/r", "http://127.0.0.1:8000", true},
        UrlCase{"dot_test_http", "http://svc.test/r", "http://svc.test", true},
        UrlCase{"local_http_on_https_service", "http://localhost/r", "https://localhost", false},
        UrlCase{"other_port", "http://localhost:8001/r", "http://localhost:8000", false},
        UrlCase{"other_host", "https://mirror.example/r", "https://svc.example", false},
        UrlCase{"suffix_host", "https://svc.example.evil.example/r", "https://svc.example", false},
        UrlCase{"port_443_written", "https://svc.example:443/r", "https://svc.example", false},
        UrlCase{"malformed_port_download", "https://svc.example:44x/r", "https://svc.example",
                false},
        UrlCase{"malformed_port_base", "https://svc.example/r", "https://svc.example:x", false},
        UrlCase{"no_host", "https:///r", "https://svc.example", false},
        UrlCase{"other_scheme", "ftp://svc.example/r", "https://svc.example", false},
        UrlCase{"not_an_address", "", "https://svc.example", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the whole check ----

const QString PRODUCT = QStringLiteral("quorl_vurn_linux");
const QString CURRENT = QStringLiteral("0.3.2");
const QString BASE = QStringLiteral("https://svc.example");

// A downloaded file, the key that signed it and the record that offers it.
struct Offer {
    // Members are initialised from top to bottom, so their order matters: the file needs the
    // folder, and the record needs the key and the file. Destruction runs the other way and
    // removes the folder last.
    QTemporaryDir dir;
    ReleaseKey key;
    QString file = write_file(dir.filePath("vurn.new"), "the new build\n");
    // Passes as it stands, so a failure comes from what a case changed. It has no
    // signed_message_version, which is taken like v1. The size of 14 counts the line feed.
    QJsonObject record{{"version", "0.4.0"},
                       {"download_url", "https://svc.example/releases/1/vurn"},
                       {"signature", key.sign_file(PRODUCT, "0.4.0", file)},
                       {"sha256", release::file_digest(file).first},
                       {"size", 14},
                       {"file_name", "vurn"}};
};

struct CheckCase {
    const char* name;
    // Runs after the offer has been signed, so a new file or version no longer fits the signature
    // unless the case signs again.
    std::function<void(Offer&)> change;
    // False stands for the check before the download: no file is passed, and a good offer ends in
    // pre.
    bool with_file;
    const char* reason;
};

class CheckUpdate : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckUpdate, GivesTheFirstFailureInItsOrder) {
    const CheckCase& c = GetParam();
    Offer offer;
    ASSERT_FALSE(offer.file.isEmpty());
    if (c.change)
        c.change(offer);
    const release::Verdict verdict =
        release::check_update(PRODUCT, CURRENT, offer.record,
                              c.with_file ? std::optional<QString>(offer.file) : std::nullopt, BASE,
                              offer.key.public_b64());
    EXPECT_EQ(verdict.reason, QString::fromLatin1(c.reason));
    // These two reasons let an update go on. Each case holds the flag against them, so a verdict
    // cannot name a failure and still say ok.
    const std::set<QString> passing = {"ok", "pre"};
    EXPECT_EQ(verdict.ok, passing.count(verdict.reason) == 1);
}

// Adds the field or replaces it. A default QJsonValue stores a JSON null, which is not the same as
// removing the field; format_null depends on that difference.
void set(Offer& o, const char* field, const QJsonValue& value) {
    o.record[QLatin1String(field)] = value;
}

// The rows fix the order of the checks too. A line feed in the version wins over a bad address. In
// file_changed the file has 15 bytes against the recorded 14, so digest and size are both wrong,
// and sha256_mismatch shows that the digest comes first. A missing digest is a mismatch, while a
// missing or empty size is let through.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckUpdate,
    testing::Values(
        CheckCase{"signed_file", {}, true, "ok"}, CheckCase{"before_download", {}, false, "pre"},
        CheckCase{"no_version", [](Offer& o) { o.record.remove("version"); }, true, "no_version"},
        CheckCase{"empty_version", [](Offer& o) { set(o, "version", ""); }, true, "no_version"},
        // Refused before anything else, even with an address off the service.
        CheckCase{"line_feed_in_version",
                  [](Offer& o) {
                      set(o, "version", "0.4.0\nquorl_vurn_linux");
                      set(o, "download_url", "http://elsewhere.example/x");
                  },
                  true, "no_version"},
        CheckCase{"same_version", [](Offer& o) { set(o, "version", "0.3.2"); }, true, "not_newer"},
        CheckCase{"older_version", [](Offer& o) { set(o, "version", "0.3.1"); }, true, "not_newer"},
        CheckCase{"format_v2", [](Offer& o) { set(o, "signed_message_version", "v2"); }, true,
                  "unknown_format"},
        CheckCase{"format_number", [](Offer& o) { set(o, "signed_message_version", 1); }, true,
                  "unknown_format"},
        CheckCase{"format_v1", [](Offer& o) { set(o, "signed_message_version", "v1"); }, true,
                  "ok"},
        CheckCase{"format_null", [](Offer& o) { set(o, "signed_message_version", QJsonValue()); },
                  true, "ok"},
        CheckCase{"plain_http_download",
                  [](Offer& o) { set(o, "download_url", "http://svc.example/releases/1/vurn"); },
                  false, "bad_url"},
        CheckCase{"no_download_url", [](Offer& o) { o.record.remove("download_url"); }, false,
                  "bad_url"},
        // Correct digest and size, but nothing signed: refused before any download.
        CheckCase{"unsigned_before_download", [](Offer& o) { o.record.remove("signature"); }, false,
                  "unsigned"},
        CheckCase{"empty_signature", [](Offer& o) { set(o, "signature", ""); }, true, "unsigned"},
        CheckCase{"digest_upper_case",
                  [](Offer& o) { set(o, "sha256", o.record["sha256"].toString().toUpper()); }, true,
                  "ok"},
        CheckCase{"no_digest", [](Offer& o) { o.record.remove("sha256"); }, true,
                  "sha256_mismatch"},
        CheckCase{"file_changed", [](Offer& o) { write_file(o.file, "the new build!\n"); }, true,
                  "sha256_mismatch"},
        CheckCase{"size_differs", [](Offer& o) { set(o, "size", 15); }, true, "size_mismatch"},
        CheckCase{"size_as_text", [](Offer& o) { set(o, "size", " 14 "); }, true, "ok"},
        CheckCase{"size_empty_text", [](Offer& o) { set(o, "size", ""); }, true, "ok"},
        CheckCase{"size_absent", [](Offer& o) { o.record.remove("size"); }, true, "ok"},
        // The record follows a replaced file: only the signature tells.
        CheckCase{"record_follows_a_replaced_file",
                  [](Offer& o) {
                      // This text has 15 bytes, not 14, so digest and size are both brought up to
                      // date below. Otherwise the case would stop at sha256_mismatch before
                      // reaching the signature.
                      write_file(o.file, "a forged build\n");
                      const auto [digest, size] = release::file_digest(o.file);
                      set(o, "sha256", digest);
                      set(o, "size", size);
                  },
                  true, "bad_signature"},
        CheckCase{"one_bit_flipped_in_signature",
                  [](Offer& o) {
                      // The bit is flipped in the decoded bytes, which are then encoded again: the
                      // text stays good Base64 of 64 bytes, and the signature check has to refuse
                      // it, not the decoder.
                      QByteArray raw =
                          QByteArray::fromBase64(o.record["signature"].toString().toLatin1());
                      raw[10] = static_cast<char>(raw[10] ^ 0x01);
                      set(o, "signature", QString::fromLatin1(raw.toBase64()));
                  },
                  true, "bad_signature"},
        CheckCase{"signature_63_bytes",
                  [](Offer& o) {
                      // 63 bytes are 21 groups of three and encode to 84 characters without
                      // padding, so the Base64 is correct and just the length is wrong.
                      QByteArray raw =
                          QByteArray::fromBase64(o.record["signature"].toString().toLatin1());
                      set(o, "signature", QString::fromLatin1(raw.left(63).toBase64()));
                  },
                  true, "bad_signature"},
        CheckCase{"signed_for_another_product",
                  [](Offer& o) {
                      set(o, "signature", o.key.sign_file("quorl_vurn_win", "0.4.0", o.file));
                  },
                  true, "bad_signature"},
        CheckCase{"signed_for_another_version",
                  [](Offer& o) { set(o, "signature", o.key.sign_file(PRODUCT, "0.4.1", o.file)); },
                  true, "bad_signature"},
        CheckCase{
            "signed_with_another_key",
            [](Offer& o) { set(o, "signature", ReleaseKey().sign_file(PRODUCT, "0.4.0", o.file)); },
            true, "bad_signature"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckUpdate, ASizeThatIsNoWholeNumberIsAnErrorNotAVerdict) {
    // None of these can be read as a byte count, so they throw, while the table above accepts an
    // empty text and a 14 with blanks around it.
    for (const QJsonValue& size :
         {QJsonValue(14.5), QJsonValue("14.5"), QJsonValue("fourteen"), QJsonValue(true)}) {
        Offer offer;
        offer.record["size"] = size;
        EXPECT_THROW(release::check_update(PRODUCT, CURRENT, offer.record, offer.file, BASE,
                                           offer.key.public_b64()),
                     std::runtime_error);
    }
}

TEST(CheckUpdate, WithoutABaseAddressTheAddressIsNotVetted) {
    Offer offer;
    // The address is not part of the signed message, so this edit leaves the signature good. With
    // BASE the same offer would end in bad_url.
    offer.record["download_url"] = "http://anywhere.example/x";
    EXPECT_EQ(release::check_update(PRODUCT, CURRENT, offer.record, offer.file, QString(),
                                    offer.key.public_b64())
                  .reason,
              "ok");
}

TEST(FileDigest, HashesInBlocksAcrossTheBlockSize) {
    QTemporaryDir dir;
    // One block and one byte more: the last block is read and counted too.
    const QByteArray data(release::DIGEST_BLOCK + 1, 'a');
    const QString path = write_file(dir.filePath("big"), data);
    const auto [digest, size] = release::file_digest(path);
    // A loop that lost the short last read would count DIGEST_BLOCK, and one that counted whole
    // blocks would give twice that.
    EXPECT_EQ(size, release::DIGEST_BLOCK + 1);
    EXPECT_EQ(digest, QString::fromLatin1(
                          QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex()));
    EXPECT_THROW(release::file_digest(dir.filePath("missing")), std::runtime_error);
}

// ---- files beside the program ----

struct LeftOverCase {
    const char* exe;
    const char* name;
    bool left_over;
};

class LeftOver : public testing::TestWithParam<LeftOverCase> {};

TEST_P(LeftOver, NamesTheCopiesAnUpdateLeaves) {
    const LeftOverCase& c = GetParam();
    // The candidate comes first and the program second, the reverse of the struct's order; a swap
    // would compile and fail the rows.
    EXPECT_EQ(release::is_left_over(c.name, c.exe), c.left_over) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, LeftOver,
                         testing::Values(LeftOverCase{"vurn", "vurn.new", true},
                                         LeftOverCase{"vurn", "vurn.new.msi", true},
                                         LeftOverCase{"vurn", "vurn.old.exe", true},
                                         LeftOverCase{"vurn", "vurn.old-1767225600.exe", true},
                                         LeftOverCase{"vurn", "vurn", false},
                                         LeftOverCase{"vurn", "vurn.old", false},
                                         LeftOverCase{"vurn", "vurn.newer", false},
                                         LeftOverCase{"vurn", "other.new", false},
                                         LeftOverCase{"vurn", "vurn-rendezvous", false},
                                         LeftOverCase{"QuorlVurn.exe", "QuorlVurn.old.exe", true},
                                         LeftOverCase{"QuorlVurn.exe", "QuorlVurn.new.exe", true},
                                         LeftOverCase{"QuorlVurn.exe", "QuorlVurn.exe.new", true},
                                         LeftOverCase{"QuorlVurn.exe", "QuorlVurn.exe", false}));

TEST(Cleanup, DeletesOnlyTheLeftOversBesideTheProgram) {
    QTemporaryDir dir;
    for (const char* name :
         {"vurn", "vurn.new", "vurn.new.deb", "vurn.old.exe", "notes.txt", "vurn.log"})
        ASSERT_FALSE(write_file(dir.filePath(name), "x").isEmpty());
    ASSERT_TRUE(QDir().mkpath(dir.filePath("sub")));
    // This has a left-over's name but lies one folder down: a recursive clean-up would delete it
    // and return 4.
    write_file(dir.filePath("sub/vurn.new"), "x");
    EXPECT_EQ(release::cleanup_old_versions(dir.filePath("vurn")), 3);
    QStringList left = QDir(dir.path()).entryList(QDir::Files);
    // Sorting keeps the comparison from depending on the order in which the folder is listed.
    left.sort();
    EXPECT_EQ(left, (QStringList{"notes.txt", "vurn", "vurn.log"}));
    EXPECT_TRUE(QFile::exists(dir.filePath("sub/vurn.new"))) << "only the program's own folder";
}

TEST(NewPath, LiesBesideTheRunningFile) {
    using release::UpdateInstaller;
    EXPECT_EQ(UpdateInstaller::_new_path("/opt/q/vurn", "vurn-0.4.0", false), "/opt/q/vurn.new");
    // With true, the offered name gives just its ending and the stem comes from the running file.
    // The forms match the left-over rows above, so a later clean-up finds them.
    EXPECT_EQ(UpdateInstaller::_new_path("/opt/q/QuorlVurn.exe", "setup.msi", true),
              "/opt/q/QuorlVurn.new.msi");
    // An empty name, or one without an ending like README below, falls back to .exe.
    EXPECT_EQ(UpdateInstaller::_new_path("/opt/q/QuorlVurn.exe", "", true),
              "/opt/q/QuorlVurn.new.exe");
    EXPECT_EQ(UpdateInstaller::_new_path("/opt/q/QuorlVurn.exe", "README", true),
              "/opt/q/QuorlVurn.new.exe");
}

TEST(RestartEnvironment, DropsWhatTiesTheNewProcessToTheOldOnesFiles) {
    // The whole name before the equals sign is compared, so LD_LIBRARY_PATH goes and
    // LD_LIBRARY_PATH_EXTRA stays. The dropped paths would send the new process to libraries in
    // the old one's folder. An entry without an equals sign is dropped, and the rest keep their
    // order.
    const QStringList env = release::restart_environment(
        {"HOME=/home/a", "LD_PRELOAD=/tmp/x/libhook.so", "LD_LIBRARY_PATH=/tmp/x", "DISPLAY=:0",
         "QT_PLUGIN_PATH=/tmp/x/plugins", "QUORL_BASE_URL=https://svc.example",
         "LD_LIBRARY_PATH_EXTRA=kept", "not an entry"});
    EXPECT_EQ(env, (QStringList{"HOME=/home/a", "DISPLAY=:0", "QUORL_BASE_URL=https://svc.example",
                                "LD_LIBRARY_PATH_EXTRA=kept"}));
}

} // namespace
