// One request to a service, its answer, and the failures of the HTTP layer with their fixed texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane {

enum class Method { get, post, patch };

/// Whether the answer's body matters: read whole, or dropped once the status has arrived.
enum class BodyUse { read, drop };

struct HttpRequest {
    Method method = Method::get;
    std::string url;
    std::optional<std::string> bearer_token;  ///< sent as "Authorization: Bearer <token>"
    std::optional<std::string> json_body;  ///< sent with "Content-Type: application/json"
    BodyUse body_use = BodyUse::read;
};

struct HttpResponse {
    long status = 0;
    std::string body;  ///< empty when the body was dropped
    std::optional<std::string> content_type;  ///< the Content-Type header, when there was one
};

/// A failure of the HTTP layer; its description is the only form in which it is shown.
struct ClientFailure {
    enum class Kind { builder, send, redirect, body, decode };
    Kind kind;
    std::string url;  ///< the request URL, for the kinds whose text names it

    [[nodiscard]] std::string description() const;
    [[nodiscard]] static ClientFailure builder() { return {Kind::builder, {}}; }
    [[nodiscard]] static ClientFailure send(std::string url) { return {Kind::send, std::move(url)}; }
    [[nodiscard]] static ClientFailure redirect(std::string url) { return {Kind::redirect, std::move(url)}; }
    [[nodiscard]] static ClientFailure body() { return {Kind::body, {}}; }
    [[nodiscard]] static ClientFailure decode() { return {Kind::decode, {}}; }

    /// A transfer that failed, by how far it got: once the final answer's head was in, the body
    /// failed; after a redirect was followed, the redirect did; else sending the request did.
    [[nodiscard]] static ClientFailure of_transfer(std::string url, bool head_received, bool redirected)
    {
        if (head_received) return body();
        return redirected ? redirect(std::move(url)) : send(std::move(url));
    }
};

using HttpOutcome = std::expected<HttpResponse, ClientFailure>;

/// A path parameter as exactly one URL path segment: every byte other than ASCII letters, digits,
/// "-", ".", "_" and "~" as "%XX" with upper-case hex. Empty, "." and ".." fail as a builder error.
[[nodiscard]] std::expected<std::string, ClientFailure> encode_path_segment(std::string_view parameter);

/// Whether an answer with this status is a redirect the client follows (when it names a Location):
/// 301, 302, 303, 307 and 308. Both platforms' transports follow exactly these.
[[nodiscard]] bool is_followed_redirect(long status);

/// A token may stand in a header value unless it holds a control character other than tab.
[[nodiscard]] bool fits_header_value(std::string_view token);

/// The value of a Content-Length field: one length, or a list of one length repeated, as a
/// sender may fold duplicate fields into one (RFC 9110, section 8.6). Anything else has no value.
[[nodiscard]] std::optional<std::uint64_t> content_length_value(std::string_view value);

/// A flat JSON object of string members, written compactly.
[[nodiscard]] std::string json_object_text(std::vector<std::pair<std::string, std::string>> const& members);

}  // namespace brisvane
