// Charsets on Windows: a label names a code page, and MultiByteToWideChar decodes it.
#include "services/charset.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <utility>

namespace brisvane {
namespace {

constexpr UINT utf8_page = 65001;
constexpr UINT utf16le_page = 1200;
constexpr UINT utf16be_page = 1201;

/// Labels as web pages and servers spell them, lower-case, with their code page. Labels the
/// encoding standard folds together read alike here: "latin1", "us-ascii" and "iso-8859-1" are all
/// windows-1252. A label missing from this table decodes as UTF-8, as an unknown charset does.
constexpr std::array<std::pair<std::string_view, UINT>, 52> code_pages{{
    {"ascii", 1252},           {"big5", 950},
    {"cp1250", 1250},          {"cp1251", 1251},
    {"cp1252", 1252},          {"cp866", 866},
    {"euc-jp", 20932},         {"euc-kr", 949},
    {"gb18030", 54936},        {"gb2312", 936},
    {"gbk", 936},              {"ibm866", 866},
    {"iso-2022-jp", 50220},    {"iso-8859-1", 1252},
    {"iso-8859-13", 28603},    {"iso-8859-15", 28605},
    {"iso-8859-2", 28592},     {"iso-8859-3", 28593},
    {"iso-8859-4", 28594},     {"iso-8859-5", 28595},
    {"iso-8859-6", 28596},     {"iso-8859-7", 28597},
    {"iso-8859-8", 28598},     {"iso-8859-9", 1254},
    {"iso8859-1", 1252},       {"koi8-r", 20866},
    {"koi8-u", 21866},         {"latin1", 1252},
    {"macintosh", 10000},      {"shift_jis", 932},
    {"sjis", 932},             {"tis-620", 874},
    {"ucs-2", utf16le_page},   {"unicode-1-1-utf-8", utf8_page},
    {"us-ascii", 1252},        {"utf-16", utf16le_page},
    {"utf-16be", utf16be_page}, {"utf-16le", utf16le_page},
    {"utf-8", utf8_page},      {"utf8", utf8_page},
    {"windows-1250", 1250},    {"windows-1251", 1251},
    {"windows-1252", 1252},    {"windows-1253", 1253},
    {"windows-1254", 1254},    {"windows-1255", 1255},
    {"windows-1256", 1256},    {"windows-1257", 1257},
    {"windows-1258", 1258},    {"windows-31j", 932},
    {"windows-874", 874},      {"x-sjis", 932},
}};

std::optional<UINT> code_page_of(std::string_view label)
{
    std::string lowered(label);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto const found = std::ranges::find(code_pages, std::string_view(lowered), &std::pair<std::string_view, UINT>::first);
    if (found == code_pages.end()) return std::nullopt;
    return found->second;
}

std::string utf16_to_utf8(std::wstring const& units)
{
    std::string_view raw(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(wchar_t));
    return decode_utf16(raw, Endian::little);
}

/// The system's conversion of `bytes`, or nothing when it refuses them under `flags`.
std::optional<std::wstring> convert(std::string_view bytes, UINT page, DWORD flags)
{
    int const size = static_cast<int>(bytes.size());
    int const needed = ::MultiByteToWideChar(page, flags, bytes.data(), size, nullptr, 0);
    if (needed <= 0) return std::nullopt;
    std::wstring units(static_cast<std::size_t>(needed), L'\0');
    ::MultiByteToWideChar(page, flags, bytes.data(), size, units.data(), needed);
    return units;
}

/// Decodes through the system's converter. Malformed input becomes U+FFFD, as on Linux, and not
/// the code page's own default character (U+30FB in Shift_JIS, "?" in others): where the whole text
/// does not convert strictly, single- and double-byte code pages are converted one character at a
/// time. Other code pages (GB18030, EUC-JP, ISO-2022-JP) keep the system's substitutes.
std::optional<std::string> decode_code_page(std::string_view bytes, UINT page)
{
    if (bytes.empty()) return std::string();
    if (auto strict = convert(bytes, page, MB_ERR_INVALID_CHARS)) return utf16_to_utf8(*strict);
    CPINFO info{};
    if (!::GetCPInfo(page, &info)) return std::nullopt;  // the system has no such code page installed
    if (info.MaxCharSize > 2) {
        auto loose = convert(bytes, page, 0);
        if (!loose) return std::nullopt;
        return utf16_to_utf8(*loose);
    }
    std::wstring units;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t length = info.MaxCharSize == 2 && ::IsDBCSLeadByteEx(page, static_cast<BYTE>(bytes[at])) ? 2 : 1;
        if (at + length > bytes.size()) length = bytes.size() - at;
        if (auto unit = convert(bytes.substr(at, length), page, MB_ERR_INVALID_CHARS)) {
            units += *unit;
        } else {
            units += L'\uFFFD';
            // An ASCII byte after a lead byte is read again on its own, as the encoding standard does.
            if (length == 2 && static_cast<unsigned char>(bytes[at + 1]) < 0x80) length = 1;
        }
        at += length;
    }
    return utf16_to_utf8(units);
}

}  // namespace

std::optional<std::string> decode_charset(std::string_view bytes, std::string_view label)
{
    auto const page = code_page_of(label);
    if (!page) return std::nullopt;
    switch (*page) {
    case utf8_page: return decode_utf8(bytes);
    case utf16le_page: return decode_utf16(bytes, Endian::little);
    case utf16be_page: return decode_utf16(bytes, Endian::big);
    default: return decode_code_page(bytes, *page);
    }
}

}  // namespace brisvane
