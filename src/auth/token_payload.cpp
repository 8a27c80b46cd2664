// The local expiry check of an access token: strict base64url decoding of the payload segment,
// then its `exp` claim compared with the system clock.
#include "auth/token_payload.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/json_text.hpp"
#include "text/text_decode.hpp"

namespace brisvane::auth {
namespace {

/// The value of a base64url character, or -1 for a character outside the URL-safe alphabet.
constexpr std::array<signed char, 256> url_safe_values = [] {
    // Starting from -1 everywhere means '=', '+', '/' and bytes above 0x7F all read as invalid,
    // with no separate range check in the decoder.
    std::array<signed char, 256> values{};
    values.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
    return values;
}();

std::string describe_character(char c, std::size_t offset)
{
    // Where plain char is signed, a byte such as 0xC3 would be negative; the unsigned value keeps
    // the range test and the hex output right.
    auto const byte = static_cast<unsigned char>(c);
    char shown[16];
    // Space (0x20) falls outside the range and is shown as "byte 0x20", since a quoted blank or
    // control character would be unreadable in a message.
    if (byte >= 0x21 && byte < 0x7F) {
        std::snprintf(shown, sizeof shown, "'%c'", c);
    } else {
        std::snprintf(shown, sizeof shown, "byte 0x%02X", byte);
    }
    return "invalid character " + std::string(shown) + " at offset " + std::to_string(offset);
}

}  // namespace

std::expected<std::string, std::string> decode_base64url_strict(std::string_view text)
{
    if (text.size() % 4 != 0) return std::unexpected(std::string("invalid length"));
    std::size_t padding = 0;
    // Counting stops at four, enough to tell that a whole group is padding, as in "====", which
    // the next check refuses.
    while (padding < text.size() && padding < 4 && text[text.size() - 1 - padding] == '=')
        ++padding;
    if (padding > 2) {
        return std::unexpected(std::string("invalid length: a final group of one character encodes no byte"));
    }
    const std::size_t data_length = text.size() - padding;
    std::string decoded;
    // Room for the longest result: 7 data characters give 7 / 4 * 3 + 2 = 5 bytes, exactly what
    // their 42 bits hold.
    decoded.reserve(data_length / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (std::size_t i = 0; i < data_length; ++i) {
        signed char const value = url_safe_values[static_cast<unsigned char>(text[i])];
        if (value < 0) {
            // The trailing run was already cut off, so an '=' met here has data after it.
            if (text[i] == '=') return std::unexpected("invalid padding at offset " + std::to_string(i));
            return std::unexpected(describe_character(text[i], i));
        }
        // Old bits may shift out at the top harmlessly, because only the low bit_count bits are
        // still pending. For "TWE=" the values 19, 22 and 4 yield 'M' after the second character
        // and 'a' after the third, with 2 zero bits left.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            decoded += static_cast<char>((bits >> bit_count) & 0xFF);
        }
    }
    // Two data characters leave 4 spare bits, three leave 2; a canonical encoder writes zeros.
    if (bit_count > 0 && (bits & ((1u << bit_count) - 1)) != 0) {
        return std::unexpected("non-zero trailing bits in the last character at offset "
                               + std::to_string(data_length - 1));
    }
    return decoded;
}

namespace {

/// The parser's own message without its "[json.exception.parse_error.101] " tag.
std::string parser_description(nlohmann::json::exception const& error)
{
    std::string_view message = error.what();
    if (message.starts_with("[json.exception.")) {
        if (auto const end = message.find("] "); end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    return std::string(message);
}

// Turns the parser's exceptions into error values, so callers handle a malformed payload like any
// other failure.
std::expected<nlohmann::json, std::string> parse_json(std::string const& text)
{
    if (auto fault = not_json_text(text)) return std::unexpected(std::move(*fault));
    try {
        return nlohmann::json::parse(text);
    } catch (nlohmann::json::exception const& error) {
        return std::unexpected(parser_description(error));
    }
}

/// `exp` when the payload is an object holding it as a JSON integer that fits in 64 signed bits.
std::optional<std::int64_t> expiry_of(nlohmann::json const& payload)
{
    if (!payload.is_object()) return std::nullopt;
    auto const exp = payload.find("exp");
    if (exp == payload.end()) return std::nullopt;
    // nlohmann's is_number_integer is also true for unsigned values, which are excluded here so
    // that they reach the range check below. Parsed negative numbers take this branch.
    if (exp->is_number_integer() && !exp->is_number_unsigned()) return exp->get<std::int64_t>();
    if (exp->is_number_unsigned()) {
        auto const value = exp->get<std::uint64_t>();
        // Without this bound, 2^63 would turn negative in the cast and make the token look long
        // expired. A float such as 1.7e9 matches neither branch and counts as no expiry.
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(value);
        }
    }
    return std::nullopt;
}

/// Seconds since 1970-01-01T00:00:00 UTC by the system clock, fractions dropped.
std::expected<std::int64_t, std::string> system_clock_seconds()
{
    auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Tested before the cast, which truncates toward zero: half a second before the epoch would
    // otherwise pass as 0.
    if (since_epoch < std::chrono::system_clock::duration::zero()) {
        return std::unexpected(std::string("the system clock is set before 1970-01-01T00:00:00 UTC"));
    }
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

}  // namespace

// A clock failure arrives as a value and is reported only once the token has proved to hold a
// usable expiry, so faults in the token take precedence.
std::expected<bool, std::string> token_expired_at(std::string_view token, std::expected<std::int64_t, std::string> now)
{
    std::vector<std::string_view> segments;
    // Empty segments are kept: "a.b." gives three, the last one empty, and an empty token gives
    // one.
    for (std::size_t start = 0;;) {
        auto const dot = token.find('.', start);
        segments.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (segments.size() != 3) return std::unexpected(std::string("Invalid JWT token format"));

    std::string payload(segments[1]);
    // JWT segments normally come unpadded, but the decoder wants whole groups. Length 6 gains two
    // '=', 7 gains one, and the outer modulo keeps 8 from gaining four. Length 5 gains three,
    // which the decoder refuses.
    payload.append((4 - payload.size() % 4) % 4, '=');
    auto decoded = decode_base64url_strict(payload);
    if (!decoded) return std::unexpected("Failed to decode token: " + decoded.error());

    if (auto const bad = first_invalid_utf8(*decoded)) {
        return std::unexpected("Failed to parse token payload: invalid UTF-8 sequence at byte offset "
                               + std::to_string(*bad));
    }
    auto json = parse_json(*decoded);
    if (!json) return std::unexpected("Failed to parse JSON: " + json.error());

    auto const expiry = expiry_of(*json);
    if (!expiry) return std::unexpected(std::string("No expiration field in token"));
    if (!now) return std::unexpected("System time error: " + now.error());
    // The expiry second itself counts as expired: a clock at 100 with `exp` 100 gives true, at 99
    // false.
    return *now >= *expiry;
}

std::expected<bool, std::string> token_expired(std::string_view token)
{
    return token_expired_at(token, system_clock_seconds());
}

}  // namespace brisvane::auth
