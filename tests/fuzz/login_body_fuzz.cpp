// The login answer's text decoding: every body and charset label gives well-formed UTF-8; a
// byte-order mark outranks the label; a label names the same decoding whatever its case and the
// white space around it; every label of one encoding decodes alike, and a label the web's table
// does not know (or none) reads the body as UTF-8, which leaves well-formed UTF-8 untouched.
#include <array>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "text/text_decode.hpp"

namespace {

using namespace brisvane;
using fuzz::require;

/// Labels and the encoding each names (a label of the web's encoding table, or a stranger that
/// must read as UTF-8). The first label of each encoding is its reference.
struct Label {
    std::string_view text;
    std::string_view encoding;
};
constexpr std::array labels{
    Label{"utf-8", "utf-8"},
    Label{"utf8", "utf-8"},
    Label{"unicode-1-1-utf-8", "utf-8"},
    Label{"unicode11utf8", "utf-8"},
    Label{"unicode20utf8", "utf-8"},
    Label{"x-unicode20utf8", "utf-8"},
    Label{"utf-7", "utf-8"},
    Label{"utf-32", "utf-8"},
    Label{"utf-32le", "utf-8"},
    Label{"ucs-4", "utf-8"},
    Label{"no-such-charset", "utf-8"},
    Label{"", "utf-8"},
    Label{"windows-1252", "windows-1252"},
    Label{"latin1", "windows-1252"},
    Label{"iso-8859-1", "windows-1252"},
    Label{"us-ascii", "windows-1252"},
    Label{"ascii", "windows-1252"},
    Label{"cp1252", "windows-1252"},
    Label{"cp819", "windows-1252"},
    Label{"l1", "windows-1252"},
    Label{"iso_8859-1:1987", "windows-1252"},
    Label{"x-cp1252", "windows-1252"},
    Label{"ansi_x3.4-1968", "windows-1252"},
    Label{"utf-16le", "utf-16le"},
    Label{"utf-16", "utf-16le"},
    Label{"unicode", "utf-16le"},
    Label{"ucs-2", "utf-16le"},
    Label{"csunicode", "utf-16le"},
    Label{"utf-16be", "utf-16be"},
    Label{"unicodefffe", "utf-16be"},
    Label{"iso-8859-2", "iso-8859-2"},
    Label{"latin2", "iso-8859-2"},
    Label{"l2", "iso-8859-2"},
    Label{"koi8-r", "koi8-r"},
    Label{"koi8", "koi8-r"},
    Label{"cskoi8r", "koi8-r"},
    Label{"shift_jis", "shift_jis"},
    Label{"sjis", "shift_jis"},
    Label{"ms_kanji", "shift_jis"},
    Label{"gbk", "gbk"},
    Label{"gb2312", "gbk"},
    Label{"x-gbk", "gbk"},
    Label{"windows-1251", "windows-1251"},
    Label{"cp1251", "windows-1251"},
};

std::string reference_label(std::string_view encoding)
{
    for (auto const& label : labels)
        if (label.encoding == encoding) return std::string(label.text);
    return {};
}

std::string decorated(std::string_view label, std::uint8_t how)
{
    std::string text(label);
    if (how & 1)
        for (char& c : text)
            c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (how & 2) text = " \t" + text + "\t ";
    if (how & 4) text = "\"" + text + "\"";
    return text;
}

std::string decode(std::string_view body, std::string_view label)
{
    return decode_body_text(body, "text/plain; charset=" + std::string(label));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    fuzz::Input input(data, size);
    std::uint8_t pick = input.byte();
    std::uint8_t how = input.byte();
    if (pick == 0xFF) {
        // A Content-Type of the fuzzer's own making, up to a newline, then the body.
        std::string content_type(input.until('\n'));
        auto text = decode_body_text(input.rest(), content_type);
        require(!first_invalid_utf8(text), "the decoded text is well-formed UTF-8");
        return 0;
    }
    auto const& label = labels[pick % labels.size()];
    std::string_view body = input.rest();
    auto text = decode(body, decorated(label.text, how));

    require(!first_invalid_utf8(text), "the decoded text is well-formed UTF-8");
    bool has_mark = body.starts_with("\xEF\xBB\xBF") || body.starts_with("\xFF\xFE") || body.starts_with("\xFE\xFF");
    if (has_mark) {
        require(text == decode_body_text(body, std::nullopt), "a byte-order mark outranks the label");
        return 0;
    }
    require(text == decode(body, label.text), "case and surrounding white space do not change a label", label.text);
    if (label.encoding == "utf-8") {
        require(text == decode_body_text(body, std::nullopt), "an unknown label reads as UTF-8", label.text);
        if (!first_invalid_utf8(body)) require(text == body, "well-formed UTF-8 is left as it is", label.text);
    } else {
        require(text == decode(body, reference_label(label.encoding)), "labels of one encoding decode alike",
                label.text);
    }
    return 0;
}
