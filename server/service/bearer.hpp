// Authentication of bearer requests against the service's access tokens.
#pragma once

#include "security/access_tokens.hpp"
#include "store/store.hpp"
#include "transport/http.hpp"

#include <cstdint>
#include <expected>

namespace practice {

/// The account id of a request's valid access token, or the 401 reply to send.
[[nodiscard]] std::expected<AccountId, Reply> authenticate(Request const& request, AccessTokenVerifier const& verifier);

}  // namespace practice
