// The web's legacy encodings on Windows: each names a code page, and MultiByteToWideChar decodes it.
#include "text/legacy_decode.hpp"

#include <windows.h>

#include <array>
#include <utility>

#include "runtime/text_windows.hpp"

namespace brisvane {
namespace {

/// The web's legacy encodings, by the names encoding_for_label gives, with their code pages.
/// ISO-8859-10 and ISO-8859-14 have no Windows code page: they decode as UTF-8, as an encoding this
/// system cannot decode does everywhere.
constexpr std::array<std::pair<std::string_view, UINT>, 32> code_pages{{
    {"Big5", 950},          {"EUC-JP", 20932},      {"EUC-KR", 949},        {"GBK", 936},
    {"IBM866", 866},        {"ISO-2022-JP", 50220}, {"ISO-8859-13", 28603}, {"ISO-8859-15", 28605},
    {"ISO-8859-2", 28592},  {"ISO-8859-3", 28593},  {"ISO-8859-4", 28594},  {"ISO-8859-5", 28595},
    {"ISO-8859-6", 28596},  {"ISO-8859-7", 28597},  {"ISO-8859-8", 28598},  {"ISO-8859-8-I", 38598},
    {"KOI8-R", 20866},      {"KOI8-U", 21866},      {"Shift_JIS", 932},     {"gb18030", 54936},
    {"macintosh", 10000},   {"windows-1250", 1250}, {"windows-1251", 1251}, {"windows-1252", 1252},
    {"windows-1253", 1253}, {"windows-1254", 1254}, {"windows-1255", 1255}, {"windows-1256", 1256},
    {"windows-1257", 1257}, {"windows-1258", 1258}, {"windows-874", 874},   {"x-mac-cyrillic", 10017},
}};

std::optional<UINT> code_page_of(std::string_view encoding)
{
    for (auto const& [name, page] : code_pages)
        if (name == encoding) return page;
    return std::nullopt;
}

/// Decodes through the system's converter. Malformed input becomes U+FFFD, as on Linux, and not
/// the code page's own default character (U+30FB in Shift_JIS, "?" in others): where the whole text
/// does not convert strictly, single- and double-byte code pages are converted one character at a
/// time. Other code pages (GB18030, EUC-JP, ISO-2022-JP) keep the system's substitutes.
std::optional<std::string> decode_code_page(std::string_view bytes, UINT page)
{
    if (bytes.empty()) return std::string();
    if (auto strict = code_page_to_utf16(bytes, page, MB_ERR_INVALID_CHARS)) return to_utf8(*strict);
    CPINFO info{};
    if (!::GetCPInfo(page, &info)) return std::nullopt;  // the system has no such code page installed
    if (info.MaxCharSize > 2) {
        auto loose = code_page_to_utf16(bytes, page, 0);
        if (!loose) return std::nullopt;
        return to_utf8(*loose);
    }
    std::wstring units;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t length = info.MaxCharSize == 2 && ::IsDBCSLeadByteEx(page, static_cast<BYTE>(bytes[at])) ? 2 : 1;
        if (at + length > bytes.size()) length = bytes.size() - at;
        if (auto unit = code_page_to_utf16(bytes.substr(at, length), page, MB_ERR_INVALID_CHARS)) {
            units += *unit;
        } else {
            units += L'\uFFFD';
            // An ASCII byte after a lead byte is read again on its own, as the encoding standard does.
            if (length == 2 && static_cast<unsigned char>(bytes[at + 1]) < 0x80) length = 1;
        }
        at += length;
    }
    return to_utf8(units);
}

}  // namespace

std::optional<std::string> decode_legacy(std::string_view bytes, std::string_view encoding)
{
    auto const page = code_page_of(encoding);
    if (!page) return std::nullopt;
    return decode_code_page(bytes, *page);
}

}  // namespace brisvane
