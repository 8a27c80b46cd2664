// The access token's local expiry check: segment split, strict base64url, UTF-8, JSON and `exp`.
#include "auth/token_payload.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using brisvane::auth::token_expired;
using brisvane::auth::token_expired_at;

// Encodes without padding. Three bytes become four characters; one or two left over become two or
// three, so 9 bytes give 12 characters and 10 bytes give 14.
std::string base64url(std::string_view bytes)
{
    // The last two characters are "-" and "_", where standard base64 has "+" and "/".
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    // Adding to i avoids the unsigned wrap that size() - 2 would cause for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte such as C3 would otherwise be extended
        // with one bits and spoil the bytes above it.
        unsigned const v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8
                           | (unsigned char)bytes[i + 2];
        // Takes the 24 bits in groups of six, highest first.
        for (int shift : {18, 12, 6, 0})
            out += alphabet[(v >> shift) & 63];
    }
    // After the loop 0, 1 or 2 bytes are left. One byte sits in the top 8 of 24 bits and fills two
    // characters, the last 4 bits being zero: "A" (0x41) gives 16 and 16, which is "QQ".
    if (bytes.size() - i == 1) {
        unsigned const v = (unsigned char)bytes[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        // Two bytes are 16 bits and fill three characters; the last 2 bits are zero.
        unsigned const v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        for (int shift : {18, 12, 6})
            out += alphabet[(v >> shift) & 63];
    }
    return out;
}

/// A token with a fixed header and signature around the given payload segment.
std::string token_with_segment(std::string_view payload_segment)
{
    // The segment goes in as it is, so a case can pass text that is not valid base64url.
    return "eyJhbGciOiJIUzI1NiJ9." + std::string(payload_segment) + ".c2lnbmF0dXJl";
}

// Encodes the payload correctly, so that a failure must come from a later stage than the base64url
// decoding.
std::string token_with_payload(std::string_view json)
{
    return token_with_segment(base64url(json));
}

// The JSON texts below spell this number out, so a change here has to be made there too.
constexpr std::int64_t T = 1'700'000'000;  // an ordinary expiry, 2023-11-14

struct ExpiryCase {
    char const* name;
    std::string payload_json;
    // Seconds since 1970, the same unit as `exp`; passed in so that the outcome does not depend on
    // the real time.
    std::int64_t now;
    bool expired;
};

class Expiry : public testing::TestWithParam<ExpiryCase> { };

// A token counts as expired from the second named by `exp` onwards: with exp = T the answer is
// false at T - 1 and true at T.
TEST_P(Expiry, ComparesExpWithTheClock)
{
    auto const result = token_expired_at(token_with_payload(GetParam().payload_json), GetParam().now);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, GetParam().expired);
}

// The edges of the comparison: the seconds around T, a negative expiry, and the largest 64-bit
// integer, which must still be read as an integer. White space around the JSON and other claims
// have no effect.
INSTANTIATE_TEST_SUITE_P(
    Cases, Expiry,
    testing::Values(ExpiryCase{"SecondBefore", R"({"exp":1700000000})", T - 1, false},
                    ExpiryCase{"SameSecond", R"({"exp":1700000000})", T, true},
                    ExpiryCase{"SecondAfter", R"({"exp":1700000000})", T + 1, true},
                    ExpiryCase{"NegativeExp", R"({"exp":-5})", 0, true},
                    ExpiryCase{"LargestInt64", R"({"exp":9223372036854775807})", T, false},
                    ExpiryCase{"OtherClaimsAndWhitespace", " \n{\"sub\":\"ann\",\"exp\":1700000000,\"x\":[1.5]}\t ",
                               T - 1, false},
                    // The header and signature are never looked at; a UTF-8 claim decodes fine.
                    ExpiryCase{"UnicodeClaim", R"({"name":"Zoë 𝛑","exp":1700000000})", T + 5, true}),
    [](auto const& info) { return info.param.name; });

struct FailureCase {
    char const* name;
    std::string token;
    std::string expected_text;  ///< the whole text, or a prefix when it ends in ": "
};

class Failure : public testing::TestWithParam<FailureCase> { };

// Some failures end in a description from a decoder or parser. Its wording is left open, and the
// test asks only that one follows the prefix. The other texts must match exactly.
TEST_P(Failure, FailsWithItsText)
{
    auto const result = token_expired_at(GetParam().token, T);
    // The streamed value is evaluated only when the assertion fails, which is just when there is a
    // value to read.
    ASSERT_FALSE(result.has_value()) << "answered " << *result;
    std::string const& expected = GetParam().expected_text;
    if (expected.ends_with(": ")) {
        EXPECT_TRUE(result.error().starts_with(expected)) << result.error();
        EXPECT_GT(result.error().size(), expected.size()) << "no description after the prefix";
    } else {
        EXPECT_EQ(result.error(), expected);
    }
}

// A valid payload segment that expires at T, for tests that vary what surrounds it.
const std::string good = base64url(R"({"exp":1700000000})");

// The rows follow the stages of the check: segment count, base64url, UTF-8, JSON, then `exp`. The
// text shows which stage stopped the token. "abcde" fails because its fifth character brings only
// 6 bits, too few for a byte. `exp` must be an integer literal at the top level of an object and
// fit in 64 signed bits, so 5.0, 1e10 and 9223372036854775808 all count as no expiry.
INSTANTIATE_TEST_SUITE_P(
    Cases, Failure,
    testing::Values(
        FailureCase{"NoDot", "abc", "Invalid JWT token format"},
        FailureCase{"TwoSegments", "a." + good, "Invalid JWT token format"},
        FailureCase{"FourSegments", token_with_segment(good) + ".d", "Invalid JWT token format"},
        FailureCase{"EmptyToken", "", "Invalid JWT token format"},
        FailureCase{"LengthFourKPlusOne", token_with_segment("abcde"), "Failed to decode token: "},
        FailureCase{"StandardAlphabetPlus", token_with_segment("ab+d"), "Failed to decode token: "},
        FailureCase{"StandardAlphabetSlash", token_with_segment("ab/d"), "Failed to decode token: "},
        // "QR": 12 bits for one byte, the last 4 bits not zero.
        FailureCase{"NonZeroTrailingBits", token_with_segment("QR"), "Failed to decode token: "},
        FailureCase{"PaddingInTheMiddle", token_with_segment("QQ==QQ"), "Failed to decode token: "},
        FailureCase{"OnlyPadding", token_with_segment("===="), "Failed to decode token: "},
        FailureCase{"InvalidUtf8", token_with_segment(base64url("{\"exp\":1}\xFF")), "Failed to parse token payload: "},
        FailureCase{"EncodedSurrogate", token_with_segment(base64url("\"\xED\xA0\x80\"")),
                    "Failed to parse token payload: "},
        FailureCase{"EmptyPayload", token_with_segment(""), "Failed to parse JSON: "},
        FailureCase{"TrailingGarbage", token_with_payload(R"({"exp":1} x)"), "Failed to parse JSON: "},
        FailureCase{"TwoValues", token_with_payload(R"({"exp":1}{})"), "Failed to parse JSON: "},
        // The JSON reader would skip the first and stop at the second: neither is JSON text.
        FailureCase{"ByteOrderMarkBefore", token_with_payload("\xEF\xBB\xBF{\"exp\":1}"), "Failed to parse JSON: "},
        FailureCase{"NulAfter", token_with_payload(std::string("{\"exp\":1}\0junk", 13)), "Failed to parse JSON: "},
        FailureCase{"ExpAsString", token_with_payload(R"({"exp":"1700000000"})"), "No expiration field in token"},
        FailureCase{"ExpWithFraction", token_with_payload(R"({"exp":5.0})"), "No expiration field in token"},
        FailureCase{"ExpWithExponent", token_with_payload(R"({"exp":1e10})"), "No expiration field in token"},
        FailureCase{"ExpAboveInt64", token_with_payload(R"({"exp":9223372036854775808})"),
                    "No expiration field in token"},
        FailureCase{"ExpNull", token_with_payload(R"({"exp":null})"), "No expiration field in token"},
        FailureCase{"NoExp", token_with_payload(R"({"sub":"ann"})"), "No expiration field in token"},
        FailureCase{"NestedExp", token_with_payload(R"({"inner":{"exp":1}})"), "No expiration field in token"},
        FailureCase{"PayloadArray", token_with_payload(R"([{"exp":1}])"), "No expiration field in token"},
        FailureCase{"PayloadNumber", token_with_payload("42"), "No expiration field in token"},
        FailureCase{"PayloadNull", token_with_payload("null"), "No expiration field in token"}),
    [](auto const& info) { return info.param.name; });

// The two dots are required, but what stands before the first and after the second may be empty.
TEST(TokenShape, EmptyHeaderAndSignatureAroundAGoodPayloadAreAccepted)
{
    EXPECT_EQ(token_expired_at("." + good + ".", T), true);
    EXPECT_EQ(token_expired_at("." + good + ".", T - 1), false);
}

TEST(TokenShape, PaddedPayloadDecodesLikeTheUnpaddedOne)
{
    // {"exp":1} is 9 bytes: 12 characters, no padding needed; {"exp":10} is 10: 14 + "==".
    const std::string unpadded = base64url(R"({"exp":10})");
    // The test rests on this remainder: 14 characters need exactly two "=" to reach a multiple of
    // four.
    ASSERT_EQ(unpadded.size() % 4, 2u);
    // With exp = 10 and the clock at 9 the token has one second left, so a correct decoding
    // answers false.
    EXPECT_EQ(token_expired_at(token_with_segment(unpadded + "=="), 9), false);
    EXPECT_EQ(token_expired_at(token_with_segment(unpadded), 9), false);
    // A third "=" makes 17 characters, which is wrong padding and an error, not something to be
    // trimmed.
    EXPECT_FALSE(token_expired_at(token_with_segment(unpadded + "==="), 9).has_value());
}

// The line end becomes part of the signature segment, which is not decoded, so a token read from a
// file with its newline still works.
TEST(TokenShape, TrailingLineEndAfterTheSignatureDoesNotMatter)
{
    EXPECT_EQ(token_expired_at(token_with_segment(good) + "\r\n", T - 1), false);
}

// The clock is handed over as a value or an error, and its error surfaces only once the token has
// yielded an expiry. A malformed token reports its own fault even when the clock has failed too.
TEST(Clock, ClockFailureIsReportedOnlyForAUsableToken)
{
    auto const failing_clock = std::unexpected(std::string("the clock is before 1970"));
    EXPECT_EQ(token_expired_at(token_with_segment(good), failing_clock).error(),
              "System time error: the clock is before 1970");
    EXPECT_EQ(token_expired_at("no-dots", failing_clock).error(), "Invalid JWT token format");
}

// The expiries lie at 1970 and in the year 3000, far enough from the present that the date of the
// run does not matter.
TEST(Clock, SystemClockJudgesPastAndFutureTokens)
{
    EXPECT_EQ(token_expired(token_with_payload(R"({"exp":0})")), true);
    EXPECT_EQ(token_expired(token_with_payload(R"({"exp":32503680000})")), false);  // year 3000
}

}  // namespace
