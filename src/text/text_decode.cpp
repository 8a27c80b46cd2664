// Turns a text answer's bytes into UTF-8: byte-order mark first, then the encoding the Content-Type
// charset names in the web's label table, UTF-8 otherwise; malformed input becomes U+FFFD, one per
// maximal malformed subpart. Encodings defined by an algorithm are decoded here, the legacy code
// pages by the platform (legacy_decode.hpp).
#include "text/text_decode.hpp"

#include <array>

#include "text/charset_labels.hpp"
#include "text/legacy_decode.hpp"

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
    auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char const lead = byte(at);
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

std::string decode_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        int const length = utf8_sequence_at(bytes, at);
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

enum class Endian { little, big };

/// UTF-16 code units to UTF-8; an unpaired surrogate or an odd last byte becomes U+FFFD.
std::string decode_utf16(std::string_view bytes, Endian endian)
{
    auto const unit_at = [&](std::size_t i) -> char16_t {
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char16_t>(endian == Endian::little ? (second << 8 | first) : (first << 8 | second));
    };
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at + 1 < bytes.size()) {
        char16_t const unit = unit_at(at);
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

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_whitespace(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && is_whitespace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_whitespace(text.back()))
        text.remove_suffix(1);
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
        while (at < content_type.size() && is_whitespace(content_type[at]))
            ++at;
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
        for (char& c : lowered)
            c = ascii_lower(c);
        if (lowered == "charset") return value;
    }
    return std::nullopt;
}

/// x-user-defined: ASCII as itself, every other byte into a block of the Private Use Area.
std::string decode_user_defined(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() * 3);
    for (char const c : bytes) {
        auto const byte = static_cast<unsigned char>(c);
        append_utf8(out, byte < 0x80 ? char32_t{byte} : char32_t{0xF780} + byte - 0x80);
    }
    return out;
}

/// ISO-8859-16 from 0xA0 up; below that it is ASCII and the C1 controls, like ISO-8859-1. It is
/// decoded here because neither ICU's data as Debian ships it nor the Windows code pages carry it.
constexpr std::array<char16_t, 96> iso_8859_16_upper{
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB, 0x0179, 0x00AD,
    0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7, 0x017E, 0x010D, 0x0219, 0x00BB,
    0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9,
    0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A,
    0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107,
    0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

std::string decode_iso_8859_16(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char const c : bytes) {
        auto const byte = static_cast<unsigned char>(c);
        append_utf8(out, byte < 0xA0 ? char32_t{byte} : char32_t{iso_8859_16_upper[byte - 0xA0]});
    }
    return out;
}

/// Decodes by the encoding a charset label names, as the web does: a label the web does not know
/// reads as UTF-8, and so does a legacy encoding this system cannot decode.
std::string decode_by_label(std::string_view bytes, std::string_view label)
{
    auto const encoding = encoding_for_label(label);
    if (!encoding || *encoding == "UTF-8") return decode_utf8(bytes);
    if (*encoding == "UTF-16BE") return decode_utf16(bytes, Endian::big);
    if (*encoding == "UTF-16LE") return decode_utf16(bytes, Endian::little);
    // Encodings the web refuses to decode (ISO-2022-KR, HZ and the like): one U+FFFD for it all.
    if (*encoding == "replacement") return bytes.empty() ? std::string() : std::string(replacement_character);
    if (*encoding == "x-user-defined") return decode_user_defined(bytes);
    if (*encoding == "ISO-8859-16") return decode_iso_8859_16(bytes);
    if (auto decoded = decode_legacy(bytes, *encoding)) return std::move(*decoded);
    return decode_utf8(bytes);
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        int const length = utf8_sequence_at(bytes, at);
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
    auto const charset = charset_parameter(*content_type);
    if (!charset) return decode_utf8(body);
    return decode_by_label(body, *charset);
}

}  // namespace brisvane
