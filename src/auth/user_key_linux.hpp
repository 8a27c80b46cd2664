// The current user's 256-bit token key on Linux, kept in the Secret Service or a private key file.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>

#include <openssl/crypto.h>

namespace brisvane::auth {

constexpr std::size_t token_key_size = 32;

/// 256 key bits that are wiped when they go out of scope.
class TokenKey {
public:
    TokenKey() = default;
    TokenKey(TokenKey const&) = delete;
    TokenKey& operator=(TokenKey const&) = delete;
    TokenKey(TokenKey&& other) noexcept : m_bytes(other.m_bytes)
    {
        OPENSSL_cleanse(other.m_bytes.data(), token_key_size);
    }
    TokenKey& operator=(TokenKey&& other) noexcept
    {
        if (this != &other) {
            m_bytes = other.m_bytes;
            OPENSSL_cleanse(other.m_bytes.data(), token_key_size);
        }
        return *this;
    }
    ~TokenKey() { OPENSSL_cleanse(m_bytes.data(), token_key_size); }

    [[nodiscard]] unsigned char* data() { return m_bytes.data(); }
    [[nodiscard]] unsigned char const* data() const { return m_bytes.data(); }

private:
    std::array<unsigned char, token_key_size> m_bytes{};
};

enum class TokenKeyUse { seal, unseal };

/// The current user's key. Sealing creates it the first time, deciding where it lives, and moves
/// it to a new key file when the Secret Service holding it no longer answers; unsealing never
/// creates one and fails when the key is missing or its keeper does not answer.
[[nodiscard]] std::expected<TokenKey, std::string> user_token_key(TokenKeyUse use);

}  // namespace brisvane::auth
