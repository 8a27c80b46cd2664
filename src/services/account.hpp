// The account calls of the knowledge-tracing service: token exchange, login, account details
// and registration. Each reports failures as a ServiceError.
#pragma once

#include <expected>
#include <string>

#include "runtime/task.hpp"
#include "services/records.hpp"
#include "services/service_context.hpp"
#include "services/service_error.hpp"

namespace brisvane {

/// POST /accounts/validate: trades a refresh token for a new access token (the answer's jwt_token).
[[nodiscard]] Task<std::expected<std::string, ServiceError>> exchange_refresh_token(ServiceContext const& context,
                                                                                    std::string refresh_token);

/// POST /accounts/login: the answer's whole body, decoded as text, is the refresh token.
[[nodiscard]] Task<std::expected<std::string, ServiceError>> request_refresh_token(ServiceContext const& context,
                                                                                   std::string username,
                                                                                   std::string password);

/// GET /accounts/fetch with the bearer token: the signed-in account's details.
[[nodiscard]] Task<std::expected<Info, ServiceError>> fetch_account_info(ServiceContext const& context,
                                                                         std::string access_token);

/// POST /accounts/register: success only on status 201; the body is never read.
// The details go as separate strings: g++ 12 destroys an aggregate coroutine parameter twice.
[[nodiscard]] Task<std::expected<void, ServiceError>> register_account(ServiceContext const& context,
                                                                       std::string first_name, std::string last_name,
                                                                       std::string username, std::string password);

}  // namespace brisvane
