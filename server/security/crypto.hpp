// Small cryptographic helpers over OpenSSL: random bytes, SHA-256, base64url, Ed25519 keys.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace practice {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

/// `count` bytes from OpenSSL's CSPRNG, or an error text.
[[nodiscard]] std::expected<std::string, std::string> random_bytes(std::size_t count);

using Sha256 = std::array<unsigned char, 32>;

/// SHA-256 of `data`.
[[nodiscard]] Sha256 sha256(std::string_view data);

/// Lower-case hexadecimal SHA-256 of `data`.
[[nodiscard]] std::string sha256_hex(std::string_view data);

/// `bytes` in lower-case hexadecimal.
[[nodiscard]] std::string hex_encode(std::span<unsigned char const> bytes);

/// RFC 4648 base64url without padding.
[[nodiscard]] std::string base64url_encode(std::string_view data);

/// Decodes canonical unpadded base64url; an error for another alphabet, a bad length or stray low bits.
[[nodiscard]] std::expected<std::string, std::string> base64url_decode(std::string_view text);

/// A fresh Ed25519 private key written as PKCS#8 PEM.
[[nodiscard]] std::expected<std::string, std::string> generate_ed25519_pem();

/// Reads an Ed25519 private key from PEM.
[[nodiscard]] std::expected<Pkey, std::string> load_ed25519_private(std::string_view pem);

/// The public half of an Ed25519 key, as a key object that cannot sign.
[[nodiscard]] std::expected<Pkey, std::string> ed25519_public_of(EVP_PKEY* private_key);

/// Ed25519 signature of `message` (no pre-hash, as EdDSA requires).
[[nodiscard]] std::expected<std::string, std::string> ed25519_sign(EVP_PKEY* key, std::string_view message);

/// True when `signature` is a valid Ed25519 signature of `message` under `key`.
[[nodiscard]] bool ed25519_verify(EVP_PKEY* key, std::string_view message, std::string_view signature);

}  // namespace practice
