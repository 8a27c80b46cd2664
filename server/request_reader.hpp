// How the transport reads a request: Beast's parser with the service's limits, the status a refused request
// gets, and the handoff to handlers. Shared with the fuzz target, so what is fuzzed is what is served.
#pragma once

#include "http.hpp"

#include <boost/beast/http.hpp>

namespace practice {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

/// The head and body limits of every request; the body limit holds for chunked bodies too.
inline void apply_request_limits(RequestParser& parser) {
    parser.header_limit(max_head_bytes);
    parser.body_limit(max_body_bytes);
}

/// The status a request refused by the parser gets, or 0 when the peer simply went away (nothing to answer).
inline int refusal_status(const boost::system::error_code& ec) {
    namespace http = boost::beast::http;
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return 0;
    switch (static_cast<http::error>(ec.value())) {
        case http::error::end_of_stream:
        case http::error::partial_message: return 0;
        case http::error::header_limit: return 431;
        case http::error::body_limit: return 413;
        default: return 400;
    }
}

/// The parsed message as handlers see it.
inline Request to_request(boost::beast::http::request<boost::beast::http::string_body>&& message,
                          const std::string& address) {
    Request request;
    request.method = message.method_string();
    request.target = message.target();
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    request.body = std::move(message.body());
    request.remote_address = address;
    return request;
}

}  // namespace practice
