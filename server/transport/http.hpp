// The service's HTTP vocabulary: requests as handlers see them, replies, and routing on the raw path.
// The transport that reads requests off TLS connections is in https_server.hpp.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace practice {

/// One request, read whole and checked by the transport.
struct Request {
    std::string method;
    /// The raw target, still percent-encoded.
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /// The peer's address as text (the key of the sign-in throttle).
    std::string remote_address;

    /// How many headers are named `name` (case-insensitive).
    [[nodiscard]] std::size_t header_count(std::string_view name) const;
    /// The first header named `name`, or "".
    [[nodiscard]] std::string_view header(std::string_view name) const;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type;
    /// Further headers, e.g. Allow or Retry-After.
    std::vector<std::pair<std::string, std::string>> headers = {};
};

/// A JSON body with `status`.
[[nodiscard]] Reply json_reply(int status, nlohmann::ordered_json const& body);
/// `{"error": message}` with `status`.
[[nodiscard]] Reply error_reply(int status, std::string_view message);
/// No body at all (201, 204).
[[nodiscard]] Reply empty_reply(int status);

/// Percent-decoded path parameters, in the order of the pattern's "{}" segments.
using PathParams = std::vector<std::string>;
using RouteHandler = std::function<Reply(Request const&, PathParams const&)>;

/// Where a pooled listener runs a route's handler: on the shared handler pool, or on the small bounded pool
/// kept for password hashing, which refuses at once (503) when full so nothing else waits behind it.
enum class Lane { shared, hashing };

struct Route {
    std::string method;
    /// Literal segments and "{}" for one parameter, e.g. "/students/skills/{}/performance".
    std::string pattern;
    RouteHandler handler;
    Lane lane = Lane::shared;
};

/// The bytes of a request body refused with 413, whatever its transfer coding.
constexpr std::size_t max_body_bytes = 64 * 1024;
/// The largest request head (request line and headers); larger ones get 431.
constexpr std::size_t max_head_bytes = 16 * 1024;
/// The longest request target; longer ones get 414.
constexpr std::size_t max_target_bytes = 2048;

/// The route for `method` and `target`: a 404 when no pattern matches the path, a 405 (with Allow) when
/// only other methods do, a 400 for a malformed escape in a parameter; else the handler's reply.
[[nodiscard]] Reply dispatch(std::vector<Route> const& routes, Request const& request);

/// Where the route table would send `method` and `target`: the matched route and its decoded parameters,
/// or the refusal. Pure, so it is fuzzed on its own.
struct RouteMatch {
    Route const* route = nullptr;
    PathParams params;
    Reply refusal;
};
[[nodiscard]] RouteMatch match_route(std::vector<Route> const& routes, std::string_view method,
                                     std::string_view target);

}  // namespace practice
