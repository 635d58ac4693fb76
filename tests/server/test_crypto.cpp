// The service's secret handling: TOTP, base32, HMAC, password strings and rate buckets.

#include "crypto.h"
#include "ratelimit.h"

#include <gtest/gtest.h>

namespace {

// The time is in Unix seconds, not a step count; the test does the division. The name becomes the
// suffix of the test's name, so it must be unique and hold only letters, digits and underscores.
struct TotpVector {
    const char* name;
    std::uint64_t time;
    const char* code;
};

class Totp : public ::testing::TestWithParam<TotpVector> {};

TEST_P(Totp, MatchesTheReferenceVectors) {
    const std::string key = "12345678901234567890";
    // Whole steps of 30 s: 59 / 30 gives step 1. 1111111109 and 1111111111 are only two seconds
    // apart but fall in steps 37037036 and 37037037, so their codes differ. The code is text,
    // since a leading zero as in 07081804 must stay.
    EXPECT_EQ(rv::totp_code(key, GetParam().time / 30, 8), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Rfc6238, Totp,
                         ::testing::Values(TotpVector{"t59", 59, "94287082"},
                                           TotpVector{"t1111111109", 1111111109, "07081804"},
                                           TotpVector{"t1111111111", 1111111111, "14050471"},
                                           TotpVector{"t1234567890", 1234567890, "89005924"},
                                           TotpVector{"t2000000000", 2000000000, "69279037"},
                                           TotpVector{"t20000000000", 20000000000ull, "65353130"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Totp, SixDigitsAreTheLastSixOfTheLongCode) {
    const std::string key = "12345678901234567890";
    // Step 1 is also the step of t59 above, whose long code 94287082 ends in these six digits.
    EXPECT_EQ(rv::totp_code(key, 1, 6), "287082");
}

TEST(Base32, RoundTripsEveryLengthAndRefusesBadCharacters) {
    EXPECT_EQ(rv::base32_encode("foobar"), "MZXW6YTBOI"); // RFC 4648 without padding
    std::string bytes;
    // Base32 turns five bytes into eight characters, so lengths 0 to 23 meet every remainder, the
    // empty string included.
    for (int length = 0; length < 24; ++length) {
        std::string raw;
        // From i = 4 on (4 * 37 + 11 = 159) the values pass 127, so bytes with the high bit set
        // are tried too.
        for (int i = 0; i < length; ++i)
            raw.push_back(static_cast<char>(i * 37 + 11));
        // The same output string serves every round, so decoding has to replace what the round
        // before left in it.
        ASSERT_TRUE(rv::base32_decode(rv::base32_encode(raw), bytes));
        EXPECT_EQ(bytes, raw) << length;
    }
    EXPECT_TRUE(rv::base32_decode("mzxw6ytboi", bytes));
    EXPECT_EQ(bytes, "foobar");
    EXPECT_FALSE(rv::base32_decode("MZXW1", bytes)) << "1 is not in the alphabet";
}

TEST(Hmac, MatchesRfc4231) {
    EXPECT_EQ(rv::hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Secrets, EqualOnlyWhenEveryByteMatches) {
    EXPECT_TRUE(rv::equal_secret("abc", "abc"));
    EXPECT_FALSE(rv::equal_secret("abc", "abd"));
    EXPECT_FALSE(rv::equal_secret("abc", "abcd"));
    EXPECT_FALSE(rv::equal_secret("", "a"));
}

TEST(Secrets, PasswordStringsAreArgon2idAndCheckOnlyTheRightPassword) {
    ASSERT_TRUE(rv::crypto_init());
    const std::string stored = rv::password_hash("correct horse");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u);
    EXPECT_EQ(stored.find("correct horse"), std::string::npos);
    EXPECT_TRUE(rv::password_check(stored, "correct horse"));
    EXPECT_FALSE(rv::password_check(stored, "correct horsE"));
    // Two hashes of one password differ, so a stored string can be checked only through
    // password_check, not by hashing again and comparing.
    EXPECT_NE(rv::password_hash("correct horse"), stored) << "salted";
}

TEST(Secrets, RandomTokensDiffer) {
    ASSERT_TRUE(rv::crypto_init());
    // The argument counts bytes, each written as two hex digits; for random_alnum below it counts
    // characters.
    EXPECT_EQ(rv::random_hex(32).size(), 64u);
    EXPECT_NE(rv::random_hex(32), rv::random_hex(32));
    const std::string token = rv::random_alnum(8);
    EXPECT_EQ(token.size(), 8u);
    for (char c : token)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

TEST(RateLimiter, AllowsABurstThenRefillsOverTime) {
    rv::RateLimiter limiter;
    // The caller passes the time in milliseconds, so the test needs no sleeping. All six calls
    // fall on the same instant and use up the burst.
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(limiter.allow("a", 6, 1000)) << i;
    EXPECT_FALSE(limiter.allow("a", 6, 1000));
    EXPECT_TRUE(limiter.allow("b", 6, 1000)) << "keys are independent";
    // Nine seconds at 6 a minute bring back 0.9 of a token, too little. By 11100 it is 1.01, so
    // one call passes, and the 0.02 there at 11200 is again too little.
    EXPECT_FALSE(limiter.allow("a", 6, 10000)) << "one token takes 10 s at 6 a minute";
    EXPECT_TRUE(limiter.allow("a", 6, 11100));
    EXPECT_FALSE(limiter.allow("a", 6, 11200));
    EXPECT_TRUE(limiter.allow("c", 0, 0)) << "0 turns the limit off";
}

TEST(RateLimiter, PruningForgetsOnlyFullBuckets) {
    rv::RateLimiter limiter;
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(limiter.allow("slow", 2, 0));
    ASSERT_FALSE(limiter.allow("slow", 2, 0));
    // A later call with another key and a far higher limit triggers pruning; "slow" must keep
    // its own refill rate (2 a minute: full again only after 60 s).
    EXPECT_TRUE(limiter.allow("fast", 6000, 61000));
    // After 61 s at 2 a minute the bucket is full, capped at 2, so two calls pass and the third
    // fails. Forgetting a full bucket changes nothing, as a new key starts full as well.
    EXPECT_TRUE(limiter.allow("slow", 2, 61000));
    EXPECT_TRUE(limiter.allow("slow", 2, 61000));
    EXPECT_FALSE(limiter.allow("slow", 2, 61000));
}

} // namespace
