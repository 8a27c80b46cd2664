// URL path segments, the redirects followed, header value checks, answer framing, request bodies and
// the client failure texts.
#include "http/http_request.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

namespace brisvane {

std::string ClientFailure::description() const
{
    switch (kind) {
    case Kind::builder: return "builder error";
    case Kind::send: return "error sending request for url (" + url + ")";
    case Kind::redirect: return "error following redirect for url (" + url + ")";
    case Kind::body: return "request or response body error";
    case Kind::decode: return "error decoding response body";
    }
    // Reached only when kind holds a value outside the enumerators; the switch itself names each
    // of them.
    return "builder error";
}

std::expected<std::string, ClientFailure> encode_path_segment(std::string_view parameter)
{
    // A URL parser would read these as "this directory" or "the parent", not as a name.
    if (parameter.empty() || parameter == "." || parameter == "..") return std::unexpected(ClientFailure::builder());
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    // Worst case is three characters for each byte, so the string never has to grow inside the
    // loop.
    encoded.reserve(parameter.size() * 3);
    // Read as unsigned so that a byte from 0x80 up gives an index of 0 to 15 in the shifts below;
    // a negative char would index outside hex.
    for (unsigned char byte : parameter) {
        bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')
                          || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (unreserved) {
            encoded.push_back(static_cast<char>(byte));
        } else {
            encoded.push_back('%');
            // High half first, then low half: "/" is 0x2F and becomes %2F. A multi-byte UTF-8
            // character is escaped byte by byte, so C3 A9 becomes %C3%A9.
            encoded.push_back(hex[byte >> 4]);
            encoded.push_back(hex[byte & 0x0F]);
        }
    }
    return encoded;
}

bool is_followed_redirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool fits_header_value(std::string_view token)
{
    // With a signed char, bytes from 0x80 up would compare below 0x20 and be refused. An empty
    // token passes.
    for (unsigned char byte : token)
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
    return true;
}

std::optional<std::uint64_t> content_length_value(std::string_view value)
{
    // Holds the length agreed on so far: "42, 42" gives 42, while "42, 43" fails at the second
    // item and "42," fails at the empty item after the comma.
    std::optional<std::uint64_t> length;
    for (;;) {
        auto comma = value.find(',');
        auto item = value.substr(0, comma);
        auto first = item.find_first_not_of(" \t\r\n");
        auto last = item.find_last_not_of(" \t\r\n");
        if (first == std::string_view::npos) return std::nullopt;
        item = item.substr(first, last - first + 1);
        std::uint64_t parsed = 0;
        auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), parsed);
        // A sign, trailing text as in "12abc", or a number beyond 64 bits fails here, because the
        // whole item must be consumed without error.
        if (error != std::errc() || end != item.data() + item.size() || (length && *length != parsed))
            return std::nullopt;
        length = parsed;
        if (comma == std::string_view::npos) return length;
        value.remove_prefix(comma + 1);
    }
}

std::string json_object_text(std::vector<std::pair<std::string, std::string>> const& members)
{
    // The ordered variant keeps the members in the order given; a repeated key keeps its first
    // place and takes the last value.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (auto const& [key, value] : members)
        object[key] = value;
    // Bytes that are not valid UTF-8 are written as U+FFFD; the default handler would throw on
    // them.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace brisvane
