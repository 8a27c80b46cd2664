// Routes match the raw request target segment by segment, so a parameter holding "%2F" stays one segment.
#include "transport/http.hpp"

#include "transport/text.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <strings.h>

namespace practice {

namespace {

// Expects a path starting with a slash, which it skips; an empty path would make substr throw.
// "/a/b" gives "a" and "b", "/" gives one empty segment, and "/a/" gives "a" and "", so a trailing
// slash does not match "/a". The segments are views into the caller's text.
std::vector<std::string_view> split_path(std::string_view path)
{
    std::vector<std::string_view> segments;
    std::size_t start = 1;
    while (true) {
        std::size_t slash = path.find('/', start);
        segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

bool same_name(std::string_view a, std::string_view b)
{
    // Equal sizes are checked first because views need not end in a null byte, so the length must
    // bound the comparison.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Decodes in place and stops at the first bad escape, leaving the list half decoded; the caller
// drops it then.
bool decode_params(PathParams& params)
{
    for (auto& param : params) {
        auto decoded = percent_decode(param);
        if (!decoded) return false;
        param = std::move(*decoded);
    }
    return true;
}

}  // namespace

std::size_t Request::header_count(std::string_view name) const
{
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](auto const& field) { return same_name(field.first, name); }));
}

std::string_view Request::header(std::string_view name) const
{
    for (auto const& [field, value] : headers) {
        if (same_name(field, name)) return value;
    }
    return {};
}

Reply json_reply(int status, nlohmann::ordered_json const& body)
{
    // The replace handler swaps invalid UTF-8 for the replacement character, where the default one
    // would throw.
    return {status, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), "application/json"};
}

Reply error_reply(int status, std::string_view message)
{
    return json_reply(status, nlohmann::ordered_json{{"error", message}});
}

Reply empty_reply(int status)
{
    return {status, {}, {}};
}

RouteMatch match_route(std::vector<Route> const& routes, std::string_view method, std::string_view target)
{
    // Without a query, find returns npos and substr keeps the whole target.
    std::string_view path = target.substr(0, target.find('?'));
    if (!path.starts_with('/')) return {nullptr, {}, error_reply(404, "not found")};
    auto segments = split_path(path);
    std::string allowed;
    for (auto const& route : routes) {
        auto pattern = split_path(route.pattern);
        if (pattern.size() != segments.size()) continue;
        PathParams params;
        bool matches = true;
        for (std::size_t i = 0; i < pattern.size() && matches; ++i) {
            if (pattern[i] == "{}")
                params.emplace_back(segments[i]);
            else
                matches = pattern[i] == segments[i];
        }
        if (!matches) continue;
        // A path match with another method only adds to the Allow list, and the search goes on:
        // GET and POST routes asked for DELETE yield "GET, POST".
        if (route.method != method) {
            allowed += (allowed.empty() ? "" : ", ") + route.method;
            continue;
        }
        // Decoding waits until path and method both fit, so a malformed escape on an unknown path
        // is still a 404 and under a wrong method a 405.
        if (!decode_params(params)) return {nullptr, {}, error_reply(400, "malformed percent-encoding in the path")};
        // The result points into routes, so the table must outlive it and stay unmodified
        // meanwhile.
        return {&route, std::move(params), {}};
    }
    if (allowed.empty()) return {nullptr, {}, error_reply(404, "not found")};
    Reply refusal = error_reply(405, "method not allowed");
    refusal.headers.emplace_back("Allow", std::move(allowed));
    return {nullptr, {}, std::move(refusal)};
}

Reply dispatch(std::vector<Route> const& routes, Request const& request)
{
    auto match = match_route(routes, request.method, request.target);
    if (!match.route) return std::move(match.refusal);
    // Handlers report failures as replies; anything thrown all the same stays on this side as a 500.
    try {
        return match.route->handler(request, match.params);
    } catch (std::exception const& error) {
        std::fprintf(stderr, "handler failed: %s\n", escape_for_log(error.what()).c_str());
    } catch (...) {
        std::fprintf(stderr, "handler failed\n");
    }
    // Reached only after a throw; the client gets this fixed text, while the exception's message
    // goes to stderr alone.
    return error_reply(500, "internal error");
}

}  // namespace practice
