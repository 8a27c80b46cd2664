// What both platforms' transports share: the check made before a request is handed over.
#include "http/http_client.hpp"

namespace brisvane {

HttpClient::SendAwaiter HttpClient::send(HttpRequest request)
{
    std::optional<HttpOutcome> early;
    if (request.bearer_token && !fits_header_value(*request.bearer_token))
        early = std::unexpected(ClientFailure::builder());
    return SendAwaiter(*this, std::move(request), std::move(early));
}

}  // namespace brisvane
