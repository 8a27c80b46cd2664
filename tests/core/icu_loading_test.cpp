// ICU is loaded only for the legacy encodings: UTF-8 answers, however their charset is spelled,
// and answers without one are decoded without it. A program of its own, so that nothing else in
// the process has loaded ICU before the first look.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "text/text_decode.hpp"

namespace {

/// Whether ICU's common library is mapped into this process.
bool icu_loaded()
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/libicuuc.so") != std::string::npos) return true;
    return false;
}

TEST(IcuLoading, Utf8AndNoCharsetNeverLoadIt)
{
    ASSERT_FALSE(icu_loaded()) << "ICU was loaded before any text was decoded";
    for (std::optional<std::string_view> type :
         {std::optional<std::string_view>(), std::optional<std::string_view>("text/plain"),
          std::optional<std::string_view>("text/plain; charset=utf-8"),
          std::optional<std::string_view>("text/plain; charset=\"UTF8\""),
          std::optional<std::string_view>("text/plain;charset= Unicode-1-1-UTF-8"),
          std::optional<std::string_view>("text/plain; charset=no-such-charset"),
          std::optional<std::string_view>("text/plain; charset=utf-16le")})
        EXPECT_FALSE(brisvane::decode_body_text("t\xC3\xA9!", type).empty());
    EXPECT_FALSE(icu_loaded());

    // A legacy encoding does load it, which shows the look above can see it.
    EXPECT_EQ(brisvane::decode_body_text("\x93\xFA", std::string_view("text/plain; charset=sjis")), "\xE6\x97\xA5");
    EXPECT_TRUE(icu_loaded());
}

}  // namespace
