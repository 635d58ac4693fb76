#pragma once
// Secrets and their checks: random tokens, stored token hashes, HMAC, TOTP.

#include <cstdint>
#include <string>
#include <string_view>

namespace rv {

// Starts libsodium; false when it cannot run (no random source).
bool crypto_init();

// `bytes` random bytes as lowercase hex.
std::string random_hex(std::size_t bytes);
// A uniformly random number in [0, upper).
std::uint32_t random_below(std::uint32_t upper);
// `length` random letters and digits.
std::string random_alnum(std::size_t length);

// Lowercase hex SHA-256 of `text`: tokens are kept only in this form.
std::string sha256_hex(std::string_view text);
// Lowercase hex SHA-256 of a file's contents, and its size; throws std::runtime_error when the
// file cannot be read.
std::string sha256_file_hex(const std::string& path, std::int64_t& size);
// Lowercase hex HMAC-SHA256 of `message` keyed with `key`.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);
// Standard Base64 (with padding) of the raw HMAC-SHA1 of `message` keyed with `key`: the relay's
// shared-secret credential.
std::string hmac_sha1_base64(std::string_view key, std::string_view message);
// Compares in time that depends only on the lengths.
bool equal_secret(std::string_view a, std::string_view b);

// RFC 4648 base32 without padding, and back; decoding returns false on a bad character.
std::string base32_encode(std::string_view bytes);
bool base32_decode(std::string_view text, std::string& bytes);

// RFC 6238 TOTP with HMAC-SHA1 over the time step `counter`, `digits` long.
std::string totp_code(std::string_view key, std::uint64_t counter, int digits = 6);

// Argon2id password strings (libsodium's interactive limits).
std::string password_hash(std::string_view password);
bool password_check(const std::string& stored, std::string_view password);
// True when a stored string uses older limits than the current ones.
bool password_needs_rehash(const std::string& stored);

} // namespace rv
