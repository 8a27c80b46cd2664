// URL path segments, header values, Content-Length values and the settings' base URLs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "brisvane/identity.hpp"
#include "http/http_request.hpp"
#include "lib/core.hpp"

namespace brisvane {
namespace {

/// Sets or, with nullptr, removes an environment variable, on either platform.
void set_variable(char const* name, char const* value)
{
#ifdef _WIN32
    ::_putenv_s(name, value ? value : "");  // an empty value removes the variable here
#else
    // The last argument 1 makes setenv overwrite, so a later case replaces the value an earlier
    // one left behind.
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
#endif
}

// Each byte outside letters, digits and "-._~" becomes "%" and two upper-case hex digits. The
// encoding works on bytes, not characters: "é" is C3 A9 in UTF-8 and gives "%C3%A9". A percent
// sign is encoded like other bytes, so "%2F" turns into "%252F" and is not taken for an already
// encoded slash.
TEST(PathSegment, EncodesEverythingButUnreservedBytes)
{
    struct Case {
        std::string parameter;
        std::string encoded;
    };
    std::vector<Case> const cases{
        {"fractions", "fractions"},
        {"Linear equations", "Linear%20equations"},
        {"a/b?c#d", "a%2Fb%3Fc%23d"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"%2F", "%252F"},
        {"\xC3\xA9", "%C3%A9"},
        {"...", "..."},
        {std::string("a\0b", 3), "a%00b"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(encode_path_segment(c.parameter), c.encoded) << c.parameter;
    // An empty segment and the dot segments have a meaning of their own in a URL path and could
    // change which resource is addressed, so they are errors. Three dots are an ordinary name and
    // pass above.
    for (std::string bad : {"", ".", ".."}) {
        auto encoded = encode_path_segment(bad);
        // Stops the test here when a value came back, because reading error() needs an expected
        // that holds no value.
        ASSERT_FALSE(encoded) << bad;
        EXPECT_EQ(encoded.error().description(), "builder error");
    }
}

TEST(HeaderValue, RefusesControlCharactersButTab)
{
    EXPECT_TRUE(fits_header_value("abc.def-ghi_\t \x80\xFF"));
    // The NUL case gives its length explicitly; built from the bare literal, the string would end
    // at "a" and hold no control character.
    for (std::string bad : std::vector<std::string>{"tok\n", "tok\r", std::string("a\0b", 3), "a\x1F", "a\x7F"})
        EXPECT_FALSE(fits_header_value(bad)) << bad;
}

// A repeated length counts as one length if all list members are the same number, with blanks or
// tabs allowed around each. Differing members, empty members, signs and hex are refused.
TEST(ContentLength, OneLengthOrOneLengthRepeated)
{
    struct Case {
        std::string_view value;  // as it follows "Content-Length:" on the line
        std::optional<std::uint64_t> length;
    };
    // The largest accepted value is 2^64 - 1. One more must give nullopt and not wrap round to 0.
    std::vector<Case> const cases{
        {" 9\r\n", 9},
        {"0", 0},
        {"9, 9", 9},
        {" 9 ,9,\t9 \r\n", 9},
        {"18446744073709551615", UINT64_MAX},
        {"5, 9", std::nullopt},
        {"9, 9, 10", std::nullopt},
        {"", std::nullopt},
        {" \r\n", std::nullopt},
        {"9,", std::nullopt},
        {", 9", std::nullopt},
        {"nine", std::nullopt},
        {"9 9", std::nullopt},
        {"-1", std::nullopt},
        {"+9", std::nullopt},
        {"0x10", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    for (auto const& c : cases)
        EXPECT_EQ(content_length_value(c.value), c.length) << c.value;
}

// An accepted URL is a scheme, a host and an optional port, with nothing after them: even a lone
// trailing slash is refused. The scheme is matched without regard to case, and 65536 is one above
// the highest port.
TEST(Settings, BaseUrlsMustBeHttpsServiceRoots)
{
    struct Case {
        char const* value;
        bool accepted;
    };
    std::vector<Case> const cases{
        {"https://example.test", true},
        {"https://127.0.0.1:8443", true},
        {"https://[::1]:8443", true},
        {"https://example.test/", false},
        {"https://example.test/api", false},
        {"https://example.test?x=1", false},
        {"https://example.test#top", false},
        {"http://example.test", false},
        {"example.test", false},
        {"", false},
        {"https://user:pw@example.test", false},
        {"HTTPS://example.test", true},
        {"https://example.test:", false},
        {"https://example.test:65536", false},
        {"https://exa mple.test", false},
        {"https://example.test:8443/", false},
        {"https://[::1", false},
        {"https://", false},
    };
    // A valid value here leaves the knowledge URL as the only reason for a refusal in the loop.
    set_variable("BRISVANE_QUESTIONS_URL", "https://questions.test:1");
    for (auto const& c : cases) {
#ifdef _WIN32
        if (!*c.value) continue;  // Windows holds no empty variable: "" reads as unset
#endif
        set_variable("BRISVANE_KNOWLEDGE_URL", c.value);
        auto settings = settings_from_environment();
        EXPECT_EQ(settings.has_value(), c.accepted) << c.value;
        if (settings)
            EXPECT_EQ(settings->knowledge_url, c.value);
        else
            EXPECT_NE(settings.error().find("BRISVANE_KNOWLEDGE_URL"), std::string::npos) << settings.error();
    }
    // Both variables must be gone before the defaults can show, since the loop leaves its last
    // value set.
    set_variable("BRISVANE_KNOWLEDGE_URL", nullptr);
    set_variable("BRISVANE_QUESTIONS_URL", nullptr);
    auto defaults = settings_from_environment();
    ASSERT_TRUE(defaults) << defaults.error();
    EXPECT_EQ(defaults->knowledge_url, identity::default_knowledge_url);
    EXPECT_EQ(defaults->questions_url, identity::default_questions_url);
}

}  // namespace
}  // namespace brisvane
