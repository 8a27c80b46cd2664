// The web's legacy encodings on Linux, decoded by ICU's converters. ICU is loaded on first use:
// nearly every answer is UTF-8 (decoded without it), so most runs never load it at all.
#include "text/legacy_decode.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include "runtime/loaded_library.hpp"

namespace brisvane {
namespace {

struct IcuName {
    std::string_view encoding;  ///< the Encoding Standard's name
    char const* converter;  ///< the ICU converter that decodes it
};

// Where the web defines an encoding by another one's decoder, ICU is given that one: GBK is read
// by the gb18030 decoder, Big5 includes the Hong Kong additions, EUC-KR is the Windows code page
// 949 superset, and ISO-8859-8-I differs from ISO-8859-8 only in display order.
constexpr std::array icu_names{
    IcuName{"Big5", "Big5-HKSCS"},
    IcuName{"EUC-JP", "EUC-JP"},
    IcuName{"EUC-KR", "windows-949"},
    IcuName{"GBK", "GB18030"},
    IcuName{"gb18030", "GB18030"},
    IcuName{"IBM866", "IBM866"},
    IcuName{"ISO-2022-JP", "ISO-2022-JP"},
    IcuName{"ISO-8859-10", "ISO-8859-10"},
    IcuName{"ISO-8859-13", "ISO-8859-13"},
    IcuName{"ISO-8859-14", "ISO-8859-14"},
    IcuName{"ISO-8859-15", "ISO-8859-15"},
    IcuName{"ISO-8859-2", "ISO-8859-2"},
    IcuName{"ISO-8859-3", "ISO-8859-3"},
    IcuName{"ISO-8859-4", "ISO-8859-4"},
    IcuName{"ISO-8859-5", "ISO-8859-5"},
    IcuName{"ISO-8859-6", "ISO-8859-6"},
    IcuName{"ISO-8859-7", "ISO-8859-7"},
    IcuName{"ISO-8859-8", "ISO-8859-8"},
    IcuName{"ISO-8859-8-I", "ISO-8859-8"},
    IcuName{"KOI8-R", "KOI8-R"},
    IcuName{"KOI8-U", "KOI8-U"},
    IcuName{"Shift_JIS", "windows-31j"},
    IcuName{"macintosh", "macintosh"},
    IcuName{"windows-1250", "windows-1250"},
    IcuName{"windows-1251", "windows-1251"},
    IcuName{"windows-1252", "windows-1252"},
    IcuName{"windows-1253", "windows-1253"},
    IcuName{"windows-1254", "windows-1254"},
    IcuName{"windows-1255", "windows-1255"},
    IcuName{"windows-1256", "windows-1256"},
    IcuName{"windows-1257", "windows-1257"},
    IcuName{"windows-1258", "windows-1258"},
    IcuName{"windows-874", "windows-874"},
    IcuName{"x-mac-cyrillic", "x-mac-cyrillic"},
};

// ICU's exported names carry its version ("ucnv_open_72"); the headers spell them for us.
#define BRISVANE_ICU_NAME(function) BRISVANE_ICU_STRING(function)
#define BRISVANE_ICU_STRING(function) #function

struct IcuConverters {
    decltype(&ucnv_open) open;
    decltype(&ucnv_close) close;
    decltype(&ucnv_setToUCallBack) set_to_unicode_callback;
    decltype(&ucnv_toUnicode) to_unicode;
    decltype(&ucnv_cbToUWriteUChars) write_uchars;
    decltype(&u_strToUTF8WithSub) to_utf8;
};

std::optional<IcuConverters> load_icu()
{
    auto library = LoadedLibrary::open("libicuuc.so." U_ICU_VERSION_SHORT);
    if (!library) return std::nullopt;
    IcuConverters api{};
    bool complete = true;
    auto take = [&]<class F>(F*& slot, char const* name) {
        auto function = library->function<F>(name);
        if (function)
            slot = *function;
        else
            complete = false;
    };
    take(api.open, BRISVANE_ICU_NAME(ucnv_open));
    take(api.close, BRISVANE_ICU_NAME(ucnv_close));
    take(api.set_to_unicode_callback, BRISVANE_ICU_NAME(ucnv_setToUCallBack));
    take(api.to_unicode, BRISVANE_ICU_NAME(ucnv_toUnicode));
    take(api.write_uchars, BRISVANE_ICU_NAME(ucnv_cbToUWriteUChars));
    take(api.to_utf8, BRISVANE_ICU_NAME(u_strToUTF8WithSub));
    if (!complete) return std::nullopt;
    return api;
}

/// ICU's converter functions, or nothing when ICU cannot be loaded.
IcuConverters const* icu()
{
    static const std::optional<IcuConverters> api = load_icu();
    return api ? &*api : nullptr;
}

struct ConverterClose {
    void operator()(UConverter* converter) const { icu()->close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

/// Replaces every unmappable or malformed sequence with U+FFFD, whatever the converter's own
/// substitution character (single-byte code pages would otherwise give U+001A).
void U_CALLCONV substitute_replacement_character(void const*, UConverterToUnicodeArgs* args, char const*, int32_t,
                                                 UConverterCallbackReason reason, UErrorCode* status)
{
    if (reason > UCNV_IRREGULAR) return;  // reset, close and clone need nothing
    static const UChar replacement = 0xFFFD;
    *status = U_ZERO_ERROR;
    icu()->write_uchars(args, &replacement, 1, 0, status);
}

std::optional<std::string> to_utf8(std::vector<UChar> const& units)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    auto const count = static_cast<int32_t>(units.size());
    icu()->to_utf8(nullptr, 0, &length, units.data(), count, 0xFFFD, nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::string out(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    icu()->to_utf8(out.data(), length, &length, units.data(), count, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

std::optional<std::string> decode_with(UConverter* converter, std::string_view bytes)
{
    UErrorCode status = U_ZERO_ERROR;
    icu()->set_to_unicode_callback(converter, substitute_replacement_character, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::vector<UChar> units(bytes.size() * 2 + 16);
    UChar* target = units.data();
    char const* source = bytes.data();
    for (;;) {
        status = U_ZERO_ERROR;
        icu()->to_unicode(converter, &target, units.data() + units.size(), &source, bytes.data() + bytes.size(),
                          nullptr, true, &status);
        if (status != U_BUFFER_OVERFLOW_ERROR) break;
        auto const written = static_cast<std::size_t>(target - units.data());
        units.resize(units.size() * 2);
        target = units.data() + written;
    }
    if (U_FAILURE(status)) return std::nullopt;
    units.resize(static_cast<std::size_t>(target - units.data()));
    return to_utf8(units);
}

}  // namespace

std::optional<std::string> decode_legacy(std::string_view bytes, std::string_view encoding)
{
    auto const found = std::ranges::find(icu_names, encoding, &IcuName::encoding);
    if (found == icu_names.end()) return std::nullopt;
    IcuConverters const* converters = icu();
    if (!converters) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(converters->open(found->converter, &status));
    if (U_FAILURE(status) || !converter) return std::nullopt;
    return decode_with(converter.get(), bytes);
}

}  // namespace brisvane
