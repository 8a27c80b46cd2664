// The account calls: how each builds its request and turns the answer into a value or ServiceError.
#include "services/account.hpp"

#include "text/status_text.hpp"
#include "text/text_decode.hpp"

namespace brisvane {
namespace {

/// Transport failures are Post errors; a body that could not be read is a Parse error.
ServiceError from_client_failure(ClientFailure const& failure, std::string_view post_prefix)
{
    // Here the request went through but its body did not arrive whole or readable, so
    // `post_prefix` is left out and the parse wording is used.
    if (failure.kind == ClientFailure::Kind::body)
        return ServiceError::parse("Failed to parse response: ", failure.description());
    return ServiceError::post(post_prefix, failure.description());
}

}  // namespace

// Trades the refresh token for a JWT: the token travels in the JSON body, and the answer must read
// as a token object.
Task<std::expected<std::string, ServiceError>> exchange_refresh_token(ServiceContext const& context,
                                                                      std::string refresh_token)
{
    HttpRequest request{Method::post, context.settings.knowledge_url + "/accounts/validate", std::nullopt,
                        json_object_text({{"token", refresh_token}}), BodyUse::read};
    auto outcome = co_await context.http.send(std::move(request));
    if (!outcome) co_return std::unexpected(from_client_failure(outcome.error(), "Failed to request a JWT Token: "));
    auto token = read_jwt_token(outcome->body);
    // The body arrived but is not the expected JSON, so the error is built here with the same
    // prefix as an unreadable body.
    if (!token)
        co_return std::unexpected(
            ServiceError::parse("Failed to parse response: ", ClientFailure::decode().description()));
    co_return std::move(token->jwt_token);
}

// Signs in with the credentials as a JSON body; no access token is sent, hence the nullopt.
Task<std::expected<std::string, ServiceError>> request_refresh_token(ServiceContext const& context,
                                                                     std::string username, std::string password)
{
    HttpRequest request{Method::post, context.settings.knowledge_url + "/accounts/login", std::nullopt,
                        json_object_text({{"username", username}, {"password", password}}), BodyUse::read};
    auto outcome = co_await context.http.send(std::move(request));
    if (!outcome) co_return std::unexpected(from_client_failure(outcome.error(), "Failed to signin: "));
    // The whole body is the result, decoded as text by its content type rather than parsed as
    // JSON.
    co_return decode_body_text(outcome->body, outcome->content_type);
}

// The one call here that sends an access token, moved into the request, and the one GET, so it has
// no body.
Task<std::expected<Info, ServiceError>> fetch_account_info(ServiceContext const& context, std::string access_token)
{
    HttpRequest request{Method::get, context.settings.knowledge_url + "/accounts/fetch", std::move(access_token),
                        std::nullopt, BodyUse::read};
    auto outcome = co_await context.http.send(std::move(request));
    if (!outcome)
        // "recieve" is misspelt in a text that pages and scripts already match on; it is kept as it is.
        co_return std::unexpected(from_client_failure(outcome.error(), "Failed to recieve account information: "));
    auto info = read_info(outcome->body);
    if (!info)
        co_return std::unexpected(
            ServiceError::parse("Failed to parse response: ", ClientFailure::decode().description()));
    co_return std::move(*info);
}

// Success rests on the status alone, so the answer's body is dropped.
Task<std::expected<void, ServiceError>> register_account(ServiceContext const& context, std::string first_name,
                                                         std::string last_name, std::string username,
                                                         std::string password)
{
    HttpRequest request{
        Method::post, context.settings.knowledge_url + "/accounts/register", std::nullopt,
        json_object_text(
            {{"first_name", first_name}, {"last_name", last_name}, {"username", username}, {"password", password}}),
        BodyUse::drop};
    auto outcome = co_await context.http.send(std::move(request));
    // from_client_failure is bypassed: each client failure becomes a Post error, whatever its
    // kind.
    if (!outcome)
        co_return std::unexpected(
            ServiceError::post("Failed to send new account request: ", outcome.error().description()));
    // Only 201 counts as created; even a 200 ends as a failure carrying its status text.
    if (outcome->status != 201)
        co_return std::unexpected(ServiceError::post("Failed to create account error code: ",
                                                     status_text(static_cast<int>(outcome->status))));
    // The value is spelled out because the promise's return_value deduces its argument type, which
    // a bare {} cannot supply.
    co_return std::expected<void, ServiceError>{};
}

}  // namespace brisvane
