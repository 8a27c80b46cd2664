// Charsets on Linux: ICU's converters, loaded on first use.
#include "services/charset.hpp"

#include <memory>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/uvernum.h>

#include "runtime/loaded_library.hpp"

namespace brisvane {
namespace {

// ICU's converters are loaded on first use: nearly every answer is UTF-8 or UTF-16, which are
// decoded here, so most runs never need ICU and should not pay for loading it at start.
// ICU's exported names carry its version ("ucnv_open_72"); the headers spell them for us.
#define BRISVANE_ICU_NAME(function) BRISVANE_ICU_STRING(function)
#define BRISVANE_ICU_STRING(function) #function

struct IcuConverters {
    decltype(&ucnv_open) open;
    decltype(&ucnv_close) close;
    decltype(&ucnv_getName) get_name;
    decltype(&ucnv_setToUCallBack) set_to_unicode_callback;
    decltype(&ucnv_toUnicode) to_unicode;
    decltype(&ucnv_cbToUWriteUChars) write_uchars;
};

std::optional<IcuConverters> load_icu()
{
    auto library = LoadedLibrary::open("libicuuc.so." U_ICU_VERSION_SHORT);
    if (!library) return std::nullopt;
    IcuConverters api{};
    bool complete = true;
    auto take = [&]<class F>(F*& slot, const char* name) {
        auto function = library->function<F>(name);
        if (function) slot = *function;
        else complete = false;
    };
    take(api.open, BRISVANE_ICU_NAME(ucnv_open));
    take(api.close, BRISVANE_ICU_NAME(ucnv_close));
    take(api.get_name, BRISVANE_ICU_NAME(ucnv_getName));
    take(api.set_to_unicode_callback, BRISVANE_ICU_NAME(ucnv_setToUCallBack));
    take(api.to_unicode, BRISVANE_ICU_NAME(ucnv_toUnicode));
    take(api.write_uchars, BRISVANE_ICU_NAME(ucnv_cbToUWriteUChars));
    if (!complete) return std::nullopt;
    return api;
}

/// ICU's converter functions, or nothing when ICU cannot be loaded (then every charset that is
/// not decoded here reads as UTF-8, as an unknown one does).
const IcuConverters* icu()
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
void U_CALLCONV substitute_replacement_character(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                                                 UConverterCallbackReason reason, UErrorCode* status)
{
    if (reason > UCNV_IRREGULAR) return;  // reset, close and clone need nothing
    static const UChar replacement = 0xFFFD;
    *status = U_ZERO_ERROR;
    icu()->write_uchars(args, &replacement, 1, 0, status);
}

std::string utf16_units_to_utf8(const std::vector<UChar>& units)
{
    std::string_view bytes(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(UChar));
    // UChar units are in the machine's byte order.
    const bool little = [] {
        const std::uint16_t probe = 1;
        return *reinterpret_cast<const unsigned char*>(&probe) == 1;
    }();
    return decode_utf16(bytes, little ? Endian::little : Endian::big);
}

/// Decodes with ICU's converter for `converter`'s charset.
std::string decode_with(UConverter* converter, std::string_view bytes)
{
    UErrorCode status = U_ZERO_ERROR;
    icu()->set_to_unicode_callback(converter, substitute_replacement_character, nullptr, nullptr, nullptr, &status);
    std::vector<UChar> units(bytes.size() * 2 + 16);
    UChar* target = units.data();
    const char* source = bytes.data();
    for (;;) {
        status = U_ZERO_ERROR;
        icu()->to_unicode(converter, &target, units.data() + units.size(), &source, bytes.data() + bytes.size(),
                       nullptr, true, &status);
        if (status != U_BUFFER_OVERFLOW_ERROR) break;
        const auto written = static_cast<std::size_t>(target - units.data());
        units.resize(units.size() * 2);
        target = units.data() + written;
    }
    units.resize(static_cast<std::size_t>(target - units.data()));
    if (U_FAILURE(status)) return decode_utf8(bytes);
    return utf16_units_to_utf8(units);
}

}  // namespace

std::optional<std::string> decode_charset(std::string_view bytes, std::string_view label)
{
    const std::string name(label);
    const IcuConverters* converters = icu();
    if (!converters) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(converters->open(name.c_str(), &status));
    if (U_FAILURE(status) || !converter) return std::nullopt;
    const std::string_view canonical = converters->get_name(converter.get(), &status);
    if (U_FAILURE(status) || canonical == "UTF-8") return decode_utf8(bytes);
    if (canonical == "UTF-16BE") return decode_utf16(bytes, Endian::big);
    // Web practice reads a bare "utf-16" label without a byte-order mark as little-endian.
    if (canonical == "UTF-16LE" || canonical.starts_with("UTF-16")) return decode_utf16(bytes, Endian::little);
    return decode_with(converter.get(), bytes);
}

}  // namespace brisvane
