// Authentication of bearer requests against the service's access tokens.
#pragma once

#include "access_tokens.hpp"
#include "http.hpp"
#include "store.hpp"

#include <chrono>
#include <cstdint>
#include <expected>

namespace practice {

/// Seconds since the Unix epoch, from the wall clock.
[[nodiscard]] inline std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/// The account id of a request's valid access token, or the 401 reply to send.
[[nodiscard]] std::expected<AccountId, Reply> authenticate(const Request& request,
                                                           const AccessTokenVerifier& verifier);

}  // namespace practice
