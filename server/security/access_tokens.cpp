// Signing and checking of the service's JWT access tokens.
#include "security/access_tokens.hpp"

#include <nlohmann/json.hpp>

namespace practice {

namespace {

constexpr std::string_view jwt_header = R"({"alg":"EdDSA","typ":"JWT"})";

// Parsing with exceptions off turns bad JSON into a discarded value. Requiring an object also
// turns away valid JSON such as an array, so callers can look up members by key.
std::expected<nlohmann::json, std::string> decode_json_part(std::string_view part)
{
    auto bytes = base64url_decode(part);
    if (!bytes) return std::unexpected("malformed token");
    auto value = nlohmann::json::parse(*bytes, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::unexpected("malformed token");
    return value;
}

}  // namespace

std::expected<std::string, std::string> AccessTokenIssuer::issue(std::string_view user_id, std::int64_t now) const
{
    nlohmann::json claims = {{"sub", user_id}, {"iat", now}, {"exp", now + m_lifetime_seconds}};
    // The signature covers the encoded text, not the JSON, so verify can check the received
    // characters without serialising anything again.
    std::string signing_input = base64url_encode(jwt_header) + "." + base64url_encode(claims.dump());
    auto signature = ed25519_sign(m_private_key.get(), signing_input);
    if (!signature) return std::unexpected(signature.error());
    return signing_input + "." + base64url_encode(*signature);
}

std::expected<std::string, std::string> AccessTokenVerifier::verify(std::string_view token, std::int64_t now) const
{
    auto first_dot = token.find('.');
    auto last_dot = token.rfind('.');
    // A token needs exactly three parts: no dot or a single dot fails here, and a further dot
    // inside the claims part fails below.
    if (first_dot == std::string_view::npos || first_dot == last_dot) return std::unexpected("malformed token");
    std::string_view header_part = token.substr(0, first_dot);
    std::string_view claims_part = token.substr(first_dot + 1, last_dot - first_dot - 1);
    if (claims_part.find('.') != std::string_view::npos) return std::unexpected("malformed token");

    auto header = decode_json_part(header_part);
    if (!header) return std::unexpected(header.error());
    auto alg = header->find("alg");
    // The accepted algorithm is fixed here, not taken from the token.
    if (alg == header->end() || *alg != "EdDSA") return std::unexpected("unsupported token algorithm");

    auto signature = base64url_decode(token.substr(last_dot + 1));
    // The signature is checked before the claims are decoded, so claims that were not signed with
    // the matching key are never parsed.
    if (!signature || !ed25519_verify(m_public_key.get(), token.substr(0, last_dot), *signature))
        return std::unexpected("bad token signature");

    auto claims = decode_json_part(claims_part);
    if (!claims) return std::unexpected(claims.error());
    auto exp = claims->find("exp");
    auto sub = claims->find("sub");
    if (exp == claims->end() || !exp->is_number_integer() || sub == claims->end() || !sub->is_string())
        return std::unexpected("malformed token");
    // The expiry second itself is already too late: with exp 1900 a token passes at 1899 and fails
    // at 1900.
    if (exp->get<std::int64_t>() <= now) return std::unexpected("token expired");
    return sub->get<std::string>();
}

std::expected<std::string_view, std::string> bearer_token(std::string_view header_value)
{
    constexpr std::string_view scheme = "Bearer ";
    // The scheme match is case-sensitive, and "Bearer " with nothing after it is refused. The
    // returned view points into header_value's characters, so they must outlive it.
    if (header_value.size() <= scheme.size() || header_value.substr(0, scheme.size()) != scheme)
        return std::unexpected("missing bearer token");
    return header_value.substr(scheme.size());
}

}  // namespace practice
