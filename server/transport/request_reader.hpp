// How the transport reads a request: Beast's parser with the service's limits, the status a refused request
// gets, and the handoff to handlers. Shared with the fuzz target, so what is fuzzed is what is served.
#pragma once

#include "transport/http.hpp"

#include <boost/beast/http.hpp>

namespace practice {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

/// The head and body limits of every request; the body limit holds for chunked bodies too.
inline void apply_request_limits(RequestParser& parser)
{
    parser.header_limit(max_head_bytes);
    parser.body_limit(max_body_bytes);
}

/// The status a request refused by the parser gets, or 0 when the peer simply went away (nothing to answer).
inline int refusal_status(boost::system::error_code const& ec)
{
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

/// The status for a head whose framing or target the service will not guess at, or 0 when it is fine:
/// - 400 for a Transfer-Encoding whose last coding is not chunked ("chunked, identity", "gzip", "chunked,
///   chunked"): the parser would read such a request as having no body, and what the client meant as its
///   body would be served as the next request, while a front end framing it otherwise sees one request;
/// - 501 for chunked behind another coding ("gzip, chunked"): chunked is the only coding served;
/// - 400 for an HTTP/1.1 request without a Host field, and for any request with more than one.
/// The connection is closed after the refusal, so nothing behind such a head is read as a request.
inline int head_refusal(RequestParser const& parser)
{
    namespace http = boost::beast::http;
    auto const& head = parser.get();
    std::size_t hosts = head.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return 400;
    if (head.find(http::field::transfer_encoding) == head.end()) return 0;
    if (!parser.chunked()) return 400;
    auto [first, last] = head.equal_range(http::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
        for (auto coding : http::token_list{field->value()})
            if (!boost::beast::iequals(coding, "chunked")) return 501;
    }
    return 0;
}

/// The parsed message as handlers see it.
inline Request to_request(boost::beast::http::request<boost::beast::http::string_body>&& message,
                          std::string const& address)
{
    Request request;
    request.method = message.method_string();
    request.target = message.target();
    for (auto const& field : message)
        request.headers.emplace_back(field.name_string(), field.value());
    request.body = std::move(message.body());
    request.remote_address = address;
    return request;
}

}  // namespace practice
