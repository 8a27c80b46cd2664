// Body text decoding (byte-order marks, charsets, U+FFFD for malformed input) and status texts.
#include "text/status_text.hpp"
#include "text/text_decode.hpp"

#include "text/charset_labels.hpp"
#include "text/legacy_decode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using brisvane::decode_body_text;

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string fffd = "\xEF\xBF\xBD";

// One row of the decoding tables. The name becomes part of the test's name, so it has to be unique
// within its suite and made of letters and digits.
struct DecodeCase {
    char const* name;
    // The raw bytes as received. Bodies that contain NUL bytes are built with an explicit length,
    // since a plain literal would be cut at the first NUL.
    std::string body;
    // nullopt stands for no header at all, which is a different case from a header without a
    // charset.
    std::optional<std::string> content_type;
    std::string expected;  ///< UTF-8
};

// Carries no state of its own; the four tables in this file instantiate it, and each row runs
// through the single test body below.
class Decode : public testing::TestWithParam<DecodeCase> { };

TEST_P(Decode, GivesUtf8)
{
    auto const& c = GetParam();
    // The view points into the test parameter, which outlives the call, so no copy is needed. A
    // missing header stays nullopt and does not become an empty string.
    auto const content_type = c.content_type ? std::optional<std::string_view>(*c.content_type) : std::nullopt;
    EXPECT_EQ(decode_body_text(c.body, content_type), c.expected);
}

// How the charset is found and applied. The byte E9 tells the outcomes apart: read as windows-1252
// it is "é" (C3 A9), while as UTF-8 it would be malformed and give U+FFFD. That is how the rows
// show that a charset inside a quoted parameter is skipped and that the first real charset
// parameter wins. An unknown or empty charset falls back to UTF-8. In the truncated Shift_JIS row,
// 93 FA still decodes and the lone lead byte 96 becomes one U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Charsets, Decode,
    testing::Values(
        DecodeCase{"NoHeader", "tok\xC3\xA9n\n", std::nullopt, "tok\xC3\xA9n\n"},
        DecodeCase{"NoCharset", "t\xC3\xA9", "text/plain", "t\xC3\xA9"},
        DecodeCase{"UnknownCharsetIsUtf8", "t\xC3\xA9", "text/plain; charset=no-such-charset", "t\xC3\xA9"},
        DecodeCase{"EmptyCharsetIsUtf8", "t\xC3\xA9", "text/plain; charset=", "t\xC3\xA9"},
        DecodeCase{"Latin1", "caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
        DecodeCase{"Latin1Alias", "caf\xE9", "text/plain;charset=latin1", "caf\xC3\xA9"},
        DecodeCase{"Windows1252Euro", "\x80", "text/plain; charset=windows-1252", "\xE2\x82\xAC"},
        // "日本" in Shift_JIS is 93 FA 96 7B.
        DecodeCase{"ShiftJis", "\x93\xFA\x96\x7B", "text/plain; charset=Shift_JIS", "\xE6\x97\xA5\xE6\x9C\xAC"},
        DecodeCase{"ShiftJisTruncated", "\x93\xFA\x96", "text/plain; charset=shift_jis", "\xE6\x97\xA5" + fffd},
        DecodeCase{"QuotedUpperCaseName", "caf\xE9", "text/plain; CHARSET=\"iso-8859-1\"", "caf\xC3\xA9"},
        DecodeCase{"WhitespaceAndOtherParameters", "caf\xE9", "text/plain ; format=flowed ;  charset = latin1 ",
                   "caf\xC3\xA9"},
        DecodeCase{"QuotedParameterWithSemicolonBefore", "caf\xE9", "text/plain; x=\"a;charset=utf-8\"; charset=latin1",
                   "caf\xC3\xA9"},
        DecodeCase{"FirstCharsetWins", "caf\xE9", "text/plain; charset=latin1; charset=utf-8", "caf\xC3\xA9"},
        DecodeCase{"Utf16LeLabel", std::string("h\0i\0", 4), "text/plain; charset=utf-16le", "hi"},
        DecodeCase{"Utf16BeLabel", std::string("\0h\0i", 4), "text/plain; charset=UTF-16BE", "hi"}),
    [](auto const& info) { return info.param.name; });

// Labels as the web reads them: the Encoding Standard's table, not the converter library's own.
INSTANTIATE_TEST_SUITE_P(
    WebLabels, Decode,
    testing::Values(
        DecodeCase{"Latin1IsWindows1252", "\x80", "text/plain; charset=latin1", "\xE2\x82\xAC"},
        DecodeCase{"Iso88591IsWindows1252", "\x80\x9F", "text/plain; charset=ISO-8859-1", "\xE2\x82\xAC\xC5\xB8"},
        DecodeCase{"UsAsciiIsWindows1252", "caf\xE9", "text/plain; charset=us-ascii", "caf\xC3\xA9"},
        DecodeCase{"Utf7IsUnknown", "+AGE-\xC3\xA9", "text/plain; charset=utf-7", "+AGE-\xC3\xA9"},
        DecodeCase{"Utf32IsUnknown", std::string("a\0\0\0", 4), "text/plain; charset=utf-32",
                   std::string("a\0\0\0", 4)},
        DecodeCase{"SurroundingWhiteSpaceAndCase", "\x80", "text/plain; charset=\" \t\n\fLATIN1 \r\"", "\xE2\x82\xAC"},
        DecodeCase{"InnerWhiteSpaceIsNoMatch", "\xC3\xA9", "text/plain; charset=\"latin 1\"", "\xC3\xA9"},
        DecodeCase{"Utf8Synonym", "\xC3\xA9", "text/plain; charset=unicode-1-1-utf-8", "\xC3\xA9"},
        DecodeCase{"UnicodeIsUtf16Le", std::string("h\0i\0", 4), "text/plain; charset=unicode", "hi"},
        DecodeCase{"Koi8", "\xC1", "text/plain; charset=koi", "\xD0\xB0"},
        DecodeCase{"GbkReadsGb18030", "\x81\x30\x81\x30", "text/plain; charset=gb2312", "\xC2\x80"},
        DecodeCase{"ReplacementForIso2022Kr", "any bytes", "text/plain; charset=iso-2022-kr", fffd},
        DecodeCase{"ReplacementOfNothing", "", "text/plain; charset=hz-gb-2312", ""},
        DecodeCase{"Iso885916", "\xA4\xAA\x41", "text/plain; charset=iso-8859-16", "\xE2\x82\xAC\xC8\x98\x41"},
        DecodeCase{"UserDefined", "a\x80\xFF", "text/plain; charset=x-user-defined", "a\xEF\x9E\x80\xEF\x9F\xBF"}),
    [](auto const& info) { return info.param.name; });

// A lookup ignores case and surrounding ASCII white space, and answers with the encoding's name,
// not the label given: "latin1" leads to windows-1252.
TEST(EncodingLabels, NameTheStandardsEncodings)
{
    using brisvane::encoding_for_label;
    EXPECT_EQ(encoding_for_label("latin1"), "windows-1252");
    EXPECT_EQ(encoding_for_label(" US-ASCII\n"), "windows-1252");
    EXPECT_EQ(encoding_for_label("utf8"), "UTF-8");
    EXPECT_EQ(encoding_for_label("sjis"), "Shift_JIS");
    EXPECT_EQ(encoding_for_label("csiso2022kr"), "replacement");
    // Only tab, line feed, form feed, carriage return and space are trimmed, so the vertical tab
    // in "latin1\v" stays and prevents a match. Labels match as a whole: "iso-8859-1x" does not
    // pass for its known beginning.
    for (char const* unknown : {"utf-7", "utf-32", "replacement", "", " ", "latin1\v", "iso-8859-1x", "\xC3\xA9"})
        EXPECT_EQ(encoding_for_label(unknown), std::nullopt) << unknown;
}

// ASCII text reads the same in each of these encodings, so this proves that a decoder is found
// under each name, not that its mapping of other bytes is right. A new legacy encoding needs its
// name added to this list.
TEST(LegacyDecode, EveryLegacyEncodingOfTheWebHasADecoder)
{
    // Each of the standard's encodings that is decoded by the platform (the others are decoded in
    // text_decode.cpp: UTF-8, UTF-16, x-user-defined, replacement and ISO-8859-16).
    for (char const* encoding :
         {"IBM866",       "ISO-8859-2",   "ISO-8859-3",     "ISO-8859-4",   "ISO-8859-5",   "ISO-8859-6",
          "ISO-8859-7",   "ISO-8859-8",   "ISO-8859-8-I",   "ISO-8859-10",  "ISO-8859-13",  "ISO-8859-14",
          "ISO-8859-15",  "KOI8-R",       "KOI8-U",         "macintosh",    "windows-874",  "windows-1250",
          "windows-1251", "windows-1252", "windows-1253",   "windows-1254", "windows-1255", "windows-1256",
          "windows-1257", "windows-1258", "x-mac-cyrillic", "GBK",          "gb18030",      "Big5",
          "EUC-JP",       "ISO-2022-JP",  "Shift_JIS",      "EUC-KR"})
        EXPECT_EQ(brisvane::decode_legacy("plain ascii", encoding), "plain ascii") << encoding;
}

// A byte-order mark decides the encoding before the header does, and is itself removed from the
// text. The lengths count the mark and the NUL bytes: "tok\n" in UTF-16 is 2 + 4 * 2 = 10 bytes.
// An unpaired surrogate costs one U+FFFD and leaves the unit after it intact, so D83D followed by
// "t" gives U+FFFD and "t". A single byte left at the end also gives one U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    ByteOrderMarks, Decode,
    testing::Values(
        DecodeCase{"Utf8BomRemoved", "\xEF\xBB\xBFtok", std::nullopt, "tok"},
        DecodeCase{"Utf8BomBeatsCharset", "\xEF\xBB\xBF\xC3\xA9", "text/plain; charset=latin1", "\xC3\xA9"},
        DecodeCase{"Utf16LeBom", std::string("\xFF\xFEt\0o\0k\0\n\0", 10), "text/plain; charset=utf-8", "tok\n"},
        DecodeCase{"Utf16BeBom", std::string("\xFE\xFF\0t\0o\0k", 8), std::nullopt, "tok"},
        // U+1F600 as the surrogate pair D83D DE00.
        DecodeCase{"Utf16SurrogatePair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), std::nullopt, "\xF0\x9F\x98\x80"},
        DecodeCase{"Utf16LoneLeadSurrogate", std::string("\xFF\xFE\x3D\xD8t\0", 6), std::nullopt, fffd + "t"},
        DecodeCase{"Utf16LoneTrailSurrogate", std::string("\xFF\xFE\x00\xDEt\0", 6), std::nullopt, fffd + "t"},
        DecodeCase{"Utf16OddLastByte", std::string("\xFF\xFEt\0o", 5), std::nullopt, "t" + fffd}),
    [](auto const& info) { return info.param.name; });

// One U+FFFD per maximal malformed subpart, as browsers decode.
INSTANTIATE_TEST_SUITE_P(
    MalformedUtf8, Decode,
    testing::Values(DecodeCase{"LoneContinuation", "a\x80z", std::nullopt, "a" + fffd + "z"},
                    DecodeCase{"InvalidLeadByte", "\xFF\xC0\xC1", std::nullopt, fffd + fffd + fffd},
                    DecodeCase{"TruncatedThreeByte", "\xE2\x82z", std::nullopt, fffd + "z"},
                    DecodeCase{"TruncatedAtEnd", "a\xF0\x9F\x98", std::nullopt, "a" + fffd},
                    DecodeCase{"Overlong", "\xE0\x80\x80", std::nullopt, fffd + fffd + fffd},
                    DecodeCase{"Surrogate", "\xED\xA0\x80", std::nullopt, fffd + fffd + fffd},
                    DecodeCase{"AboveMaximum", "\xF4\x90\x80\x80", std::nullopt, fffd + fffd + fffd + fffd},
                    DecodeCase{"GoodFourByte", "\xF0\x9F\x98\x80", std::nullopt, "\xF0\x9F\x98\x80"},
                    DecodeCase{"Empty", "", std::nullopt, ""}),
    [](auto const& info) { return info.param.name; });

// The result is the byte offset where the first bad sequence starts, or nullopt when the whole
// text is valid.
TEST(FirstInvalidUtf8, PointsAtTheFirstBadSequence)
{
    EXPECT_EQ(brisvane::first_invalid_utf8("plain \xC3\xA9 text"), std::nullopt);
    // A lead byte whose continuation is cut off by the end of the text counts as bad, at its own
    // position.
    EXPECT_EQ(brisvane::first_invalid_utf8("ab\xC3"), 2u);
    // "é" fills bytes 0 and 1. ED BF BF would encode the surrogate U+DFFF, which UTF-8 forbids, so
    // the offset is that of ED and not of the byte after it that breaks the rule.
    EXPECT_EQ(brisvane::first_invalid_utf8("\xC3\xA9\xED\xBF\xBF"), 2u);
}

// The text is the number, a space and the registered phrase. Codes without a phrase, such as 306,
// 499 and 999, keep their number and get a fixed placeholder.
TEST(StatusText, CodeSpaceAndRegistryPhrase)
{
    const std::pair<int, char const*> cases[] = {
        {200, "200 OK"},
        {201, "201 Created"},
        {409, "409 Conflict"},
        {418, "418 I'm a teapot"},
        {421, "421 Misdirected Request"},
        {425, "425 Too Early"},
        {451, "451 Unavailable For Legal Reasons"},
        {511, "511 Network Authentication Required"},
        {100, "100 Continue"},
        {499, "499 <unknown status code>"},
        {306, "306 <unknown status code>"},
        {999, "999 <unknown status code>"},
    };
    for (auto const& [code, text] : cases)
        EXPECT_EQ(brisvane::status_text(code), text);
}

}  // namespace
