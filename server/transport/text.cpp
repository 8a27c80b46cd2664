// Text checks for client-supplied names, built on ICU's UTF-8 iteration macros.
#include "transport/text.hpp"

#include <unicode/utf8.h>

namespace practice {

namespace {

// Walks `text` code point by code point; `visit` returns false to stop early.
template <typename Visit>
bool for_each_code_point(std::string_view text, Visit visit)
{
    auto const* bytes = reinterpret_cast<uint8_t const*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT gives a negative value for an ill-formed sequence. Only that makes the walk
        // return false; a stop asked for by `visit` still returns true.
        if (c < 0) return false;
        if (!visit(c)) return true;
    }
    return true;
}

}  // namespace

std::optional<std::size_t> count_code_points(std::string_view text)
{
    std::size_t count = 0;
    if (!for_each_code_point(text, [&](UChar32) {
            ++count;
            return true;
        }))
        return std::nullopt;
    return count;
}

// The walk's own result is dropped, so ill-formed text is judged only by the code points before
// the fault; count_code_points is what reports the fault.
bool has_control_character(std::string_view text)
{
    bool found = false;
    for_each_code_point(text, [&](UChar32 c) {
        found = c < 0x20 || (c >= 0x7f && c < 0xa0);
        return !found;
    });
    return found;
}

// Escaping the backslash too (as \x5c) keeps a client's literal "\x0a" distinct from an escaped
// line feed. Going through unsigned char keeps the digit index within 0 to 15 for high bytes.
std::string escape_for_log(std::string_view text)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            out += c;
            continue;
        }
        out += "\\x";
        out += digits[byte >> 4];
        out += digits[byte & 0xf];
    }
    return out;
}

// Works on bytes and does not check the result as UTF-8: "%C3%A9" becomes the two bytes of one
// code point. A plus sign stays as it is.
std::optional<std::string> percent_decode(std::string_view segment)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            out += segment[i];
            continue;
        }
        // Both digits must lie inside the segment: "%41" passes with 2 < 3, while "%4" fails with
        // 2 >= 2.
        if (i + 2 >= segment.size()) return std::nullopt;
        int high = hex(segment[i + 1]);
        int low = hex(segment[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

}  // namespace practice
