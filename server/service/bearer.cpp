// Checks the one Authorization header of a request and turns its token's subject into an account id.
#include "service/bearer.hpp"

#include <charconv>

namespace practice {

std::expected<AccountId, Reply> authenticate(Request const& request, AccessTokenVerifier const& verifier)
{
    if (request.header_count("Authorization") != 1) return std::unexpected(error_reply(401, "missing bearer token"));
    std::string header(request.header("Authorization"));
    auto token = bearer_token(header);
    if (!token) return std::unexpected(error_reply(401, token.error()));
    auto subject = verifier.verify(*token, unix_now());
    if (!subject) return std::unexpected(error_reply(401, subject.error()));
    AccountId id = 0;
    auto [end, ec] = std::from_chars(subject->data(), subject->data() + subject->size(), id);
    if (ec != std::errc{} || end != subject->data() + subject->size() || id <= 0)
        return std::unexpected(error_reply(401, "malformed token"));
    return id;
}

}  // namespace practice
