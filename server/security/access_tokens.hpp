// Access tokens: compact JWTs signed with Ed25519 (alg EdDSA), carrying sub, iat and exp.
#pragma once

#include "security/crypto.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace practice {

/// Checks access tokens with the public key only; shared by both services.
class AccessTokenVerifier {
public:
    explicit AccessTokenVerifier(Pkey public_key) : m_public_key(std::move(public_key)) { }

    /// The token's subject (the user id) when alg, signature and exp hold at `now`; else why not.
    [[nodiscard]] std::expected<std::string, std::string> verify(std::string_view token, std::int64_t now) const;

private:
    Pkey m_public_key;
};

/// Issues access tokens; only the knowledge service holds one.
class AccessTokenIssuer {
public:
    AccessTokenIssuer(Pkey private_key, std::int64_t lifetime_seconds)
            : m_private_key(std::move(private_key)), m_lifetime_seconds(lifetime_seconds)
    {
    }

    /// A signed token for `user_id`, valid from `now` for the configured lifetime.
    [[nodiscard]] std::expected<std::string, std::string> issue(std::string_view user_id, std::int64_t now) const;

private:
    Pkey m_private_key;
    std::int64_t m_lifetime_seconds;
};

/// The bearer token of an Authorization header value, or an error when it is not "Bearer <token>".
[[nodiscard]] std::expected<std::string_view, std::string> bearer_token(std::string_view header_value);

}  // namespace practice
