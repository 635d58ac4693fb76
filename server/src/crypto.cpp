/*
 * Wraps OpenSSL and libsodium so that the rest of the service handles secrets as plain strings:
 * OpenSSL does the digests and HMACs, libsodium the randomness, the constant-time comparison and
 * the password hashes. Raw digests stay inside and leave as hex, Base64 or decimal digits. No
 * state is kept between calls, but crypto_init must have succeeded before the others are used.
 * Failures of HMAC, file reading and password hashing are thrown, while a failed check or decoding
 * is returned as false.
 */
#include "crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <array>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace rv {

namespace {

std::string to_hex(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // The high half comes first: byte 0xa5 gives "a5". The bytes are unsigned, so the shift
        // cannot yield a negative index.
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

} // namespace

bool crypto_init() {
    // sodium_init returns 0 the first time and 1 when it had already run; only -1 is a failure, so
    // a repeated call is fine.
    return sodium_init() >= 0;
}

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    return to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::uint32_t random_below(std::uint32_t upper) {
    // Taking a random number modulo `upper` would favour the low results; randombytes_uniform
    // avoids that. An `upper` of 0 or 1 gives 0.
    return randombytes_uniform(upper);
}

std::string random_alnum(std::size_t length) {
    // I, O, 0 and 1 are left out, which leaves 32 characters, or 5 bits of randomness for each
    // one. The `- 1` below keeps the array's terminating zero from being drawn.
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string out;
    for (std::size_t i = 0; i < length; ++i)
        out.push_back(alphabet[randombytes_uniform(sizeof alphabet - 1)]);
    return out;
}

std::string sha256_hex(std::string_view text) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return to_hex(digest.data(), digest.size());
}

// Returns the raw bytes, 20 for SHA-1 and 32 for SHA-256. They may include zeros, so the result is
// built with its length and must not be treated as a C string.
static std::string hmac_raw(const EVP_MD* md, std::string_view key, std::string_view message) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    if (!HMAC(md, key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
              &size))
        throw std::runtime_error("HMAC failed");
    return std::string(reinterpret_cast<const char*>(out.data()), size);
}

std::string sha256_file_hex(const std::string& path, std::int64_t& size) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("no SHA-256");
    std::vector<char> block(1 << 20);
    size = 0;
    // The last read usually comes up short and sets the stream's fail state, yet its bytes are in
    // the block. They are hashed by gcount before the loop tests the stream again: a file of 1.5
    // MiB gives 1048576 bytes, then 524288. An empty file gives one read of 0 bytes and the digest
    // of nothing.
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = in.gcount();
        EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(got));
        size += got;
    }
    // End of file and a read error both end the loop; only bad() tells them apart. Without this
    // test a file read in part would get a valid-looking digest.
    if (in.bad())
        throw std::runtime_error("cannot read " + path);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
    return to_hex(digest.data(), length);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    const std::string raw = hmac_raw(EVP_sha256(), key, message);
    return to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string hmac_sha1_base64(std::string_view key, std::string_view message) {
    const std::string raw = hmac_raw(EVP_sha1(), key, message);
    // The encoded length includes the terminating zero that sodium_bin2base64 writes: 20 bytes of
    // HMAC-SHA1 need 29, of which 28 remain after the resize.
    std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                      raw.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating zero
    return out;
}

bool equal_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    // Empty views may hold null pointers, so two of them count as equal without reaching
    // sodium_memcmp.
    return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base32_encode(std::string_view bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    // Only the low `bits` bits of the buffer are still to be written; older ones are masked off
    // with 31 and in time shifted out of the unsigned value. The byte 0x66 gives 01100, "M", and
    // leaves 110, which is filled with zeros to 11000, "Y".
    for (unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 5) {
            out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    if (bits > 0)
        out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
    return out;
}

// Accepts both cases and skips spaces and "=" wherever they stand, so a key typed in groups
// decodes too. After a false return `bytes` holds what was decoded up to the bad character.
bool base32_decode(std::string_view text, std::string& bytes) {
    bytes.clear();
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a';
        else if (c >= '2' && c <= '7')
            value = c - '2' + 26;
        else if (c == '=' || c == ' ')
            continue;
        else
            return false;
        buffer = (buffer << 5) | static_cast<unsigned>(value);
        bits += 5;
        // "MY" brings in 12 and 24, ten bits with the value 408; shifted right by 2 that is 0x66.
        // The two bits left over never fill a byte and are dropped, whatever their value.
        if (bits >= 8) {
            bytes.push_back(static_cast<char>((buffer >> (bits - 8)) & 255));
            bits -= 8;
        }
    }
    return true;
}

std::string totp_code(std::string_view key, std::uint64_t counter, int digits) {
    std::string message(8, '\0');
    // The counter is hashed as eight bytes with the highest first, so the loop fills the message
    // from its end.
    for (int i = 7; i >= 0; --i) {
        message[static_cast<std::size_t>(i)] = static_cast<char>(counter & 255);
        counter >>= 8;
    }
    const std::string mac = hmac_raw(EVP_sha1(), key, message);
    const auto* h = reinterpret_cast<const unsigned char*>(mac.data());
    // The low four bits of the last byte choose where to read. The offset is at most 15, so the
    // four bytes end at index 18 at the latest, inside the 20 of HMAC-SHA1. The top bit is masked
    // off, leaving a 31-bit number.
    const int offset = h[mac.size() - 1] & 15;
    const std::uint32_t binary = (static_cast<std::uint32_t>(h[offset] & 0x7f) << 24) |
                                 (static_cast<std::uint32_t>(h[offset + 1]) << 16) |
                                 (static_cast<std::uint32_t>(h[offset + 2]) << 8) |
                                 static_cast<std::uint32_t>(h[offset + 3]);
    // `digits` must be at most 9, since 10 to the power of 10 does not fit in 32 bits. The zeros
    // in front keep the length fixed: with 6 digits, 1000042 leaves 42 and becomes "000042".
    std::uint32_t modulo = 1;
    for (int i = 0; i < digits; ++i)
        modulo *= 10;
    std::string code = std::to_string(binary % modulo);
    return std::string(static_cast<std::size_t>(digits) - code.size(), '0') + code;
}

std::string password_hash(std::string_view password) {
    // The zero-terminated result carries its own salt and limits, so it is all that has to be
    // stored, and hashing the same password twice gives different strings.
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("out of memory while hashing a password");
    return out;
}

bool password_check(const std::string& stored, std::string_view password) {
    // The salt and limits come from `stored`, so hashes made under other limits still verify. A
    // string that cannot be parsed gives false, like a wrong password.
    return crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
}

bool password_needs_rehash(const std::string& stored) {
    // Also true for a string libsodium cannot parse, for which it returns -1.
    return crypto_pwhash_str_needs_rehash(stored.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0;
}

} // namespace rv
