// Turns a text answer's bytes into UTF-8: byte-order mark first, then the Content-Type charset,
// UTF-8 otherwise; malformed input becomes U+FFFD, one per maximal malformed subpart. Charsets other
// than UTF-8 and UTF-16 are the platform's (services/charset.hpp).
#include "services/text_decode.hpp"

#include "services/charset.hpp"

namespace brisvane {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

void append_utf8(std::string& out, char32_t code_point)
{
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

/// The length of the well-formed UTF-8 sequence at `at`, or, as a negative number, the length of
/// its maximal malformed subpart (the bytes one U+FFFD stands for).
int utf8_sequence_at(std::string_view bytes, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    int needed;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        if (lead == 0xE0) lower = 0xA0;  // no overlong forms
        if (lead == 0xED) upper = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        if (lead == 0xF0) lower = 0x90;  // no overlong forms
        if (lead == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    int seen = 0;
    for (std::size_t i = at + 1; seen < needed; ++i, ++seen) {
        if (i >= bytes.size() || byte(i) < lower || byte(i) > upper) return -(seen + 1);
        lower = 0x80;
        upper = 0xBF;
    }
    return needed + 1;
}

}  // namespace

std::string decode_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const int length = utf8_sequence_at(bytes, at);
        if (length > 0) {
            out.append(bytes.substr(at, static_cast<std::size_t>(length)));
            at += static_cast<std::size_t>(length);
        } else {
            out.append(replacement_character);
            at += static_cast<std::size_t>(-length);
        }
    }
    return out;
}

std::string decode_utf16(std::string_view bytes, Endian endian)
{
    const auto unit_at = [&](std::size_t i) -> char16_t {
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char16_t>(endian == Endian::little ? (second << 8 | first) : (first << 8 | second));
    };
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at + 1 < bytes.size()) {
        const char16_t unit = unit_at(at);
        at += 2;
        if (unit < 0xD800 || unit > 0xDFFF) {
            append_utf8(out, unit);
        } else if (unit <= 0xDBFF && at + 1 < bytes.size() && unit_at(at) >= 0xDC00 && unit_at(at) <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(unit_at(at)) - 0xDC00));
            at += 2;
        } else {
            out.append(replacement_character);  // the next unit, if any, is read afresh
        }
    }
    if (at < bytes.size()) out.append(replacement_character);
    return out;
}

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_whitespace(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text)
{
    while (!text.empty() && is_whitespace(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_whitespace(text.back())) text.remove_suffix(1);
    return text;
}

/// The value of the first `charset` parameter of a media type: `type/subtype *(; name=value)`,
/// names compared without regard to case, values as tokens or quoted strings with escapes.
std::optional<std::string> charset_parameter(std::string_view content_type)
{
    std::size_t at = content_type.find(';');
    while (at != std::string_view::npos && at < content_type.size()) {
        ++at;  // past ';'
        const std::size_t name_end = content_type.find_first_of("=;", at);
        const std::string_view name = trim(content_type.substr(at, name_end - at));
        if (name_end == std::string_view::npos) return std::nullopt;
        at = name_end;
        if (content_type[at] == ';') continue;  // a parameter without a value
        ++at;  // past '='
        while (at < content_type.size() && is_whitespace(content_type[at])) ++at;
        std::string value;
        if (at < content_type.size() && content_type[at] == '"') {
            for (++at; at < content_type.size() && content_type[at] != '"'; ++at) {
                if (content_type[at] == '\\' && at + 1 < content_type.size()) ++at;
                value += content_type[at];
            }
            at = content_type.find(';', at);
        } else {
            const std::size_t value_end = content_type.find(';', at);
            value = trim(content_type.substr(at, value_end - at));
            at = value_end;
        }
        std::string lowered(name);
        for (char& c : lowered) c = ascii_lower(c);
        if (lowered == "charset") return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        const int length = utf8_sequence_at(bytes, at);
        if (length < 0) return at;
        at += static_cast<std::size_t>(length);
    }
    return std::nullopt;
}

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type)
{
    if (body.starts_with("\xEF\xBB\xBF")) return decode_utf8(body.substr(3));
    if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), Endian::little);
    if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), Endian::big);
    if (!content_type) return decode_utf8(body);
    const auto charset = charset_parameter(*content_type);
    if (!charset) return decode_utf8(body);
    const std::string_view label = trim(*charset);
    // An empty name is no charset at all.
    if (label.empty()) return decode_utf8(body);
    if (auto decoded = decode_charset(body, label)) return std::move(*decoded);
    return decode_utf8(body);
}

}  // namespace brisvane
