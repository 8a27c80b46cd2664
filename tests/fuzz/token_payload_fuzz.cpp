// The local expiry check of an access token. Raw inputs must end in "expired or not" or one of the
// check's failure texts. Inputs built as header.base64url(payload).signature are also held to a
// reference: the payload counts only when it is one well-formed JSON object, with no byte-order
// mark before it and no NUL anywhere, whose `exp` is an integer in 64 signed bits.
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "auth/token_payload.hpp"
#include "base64url.hpp"
#include "fuzz_check.hpp"
#include "text/text_decode.hpp"

namespace {

using namespace brisvane;
using fuzz::require;

/// The payload's `exp` by the reference reading, or nothing when the payload does not count.
std::optional<std::int64_t> reference_expiry(std::string_view payload, bool& parseable)
{
    parseable = !payload.starts_with("\xEF\xBB\xBF") && payload.find('\0') == std::string_view::npos
                && !first_invalid_utf8(payload) && nlohmann::json::accept(payload);
    if (!parseable) return std::nullopt;
    auto value = nlohmann::json::parse(payload);
    if (!value.is_object() || !value.contains("exp")) return std::nullopt;
    auto const& exp = value["exp"];
    if (exp.is_number_unsigned()) {
        if (exp.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(exp.get<std::uint64_t>());
    }
    if (exp.is_number_integer()) return exp.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    fuzz::Input input(data, size);
    std::uint8_t mode = input.byte();
    std::expected<std::int64_t, std::string> now = std::int64_t{1'700'000'000} + static_cast<std::int8_t>(input.byte());
    if (mode & 2) now = std::unexpected(std::string("fuzzed clock failure"));

    if (!(mode & 1)) {
        auto expired = auth::token_expired_at(input.rest(), now);
        if (!expired)
            require(fuzz::starts_with_any(expired.error(), {"Invalid JWT token format", "Failed to decode token: ",
                                                            "Failed to parse token payload: ", "Failed to parse JSON: ",
                                                            "No expiration field in token", "System time error: "}),
                    "a refused token gives one of the check's texts", expired.error());
        return 0;
    }

    std::string payload(input.rest());
    std::string encoded = fuzz::base64url_padded(payload);
    while (encoded.ends_with('='))
        encoded.pop_back();
    auto expired = auth::token_expired_at("eyJhbGciOiJIUzI1NiJ9." + encoded + ".sig", now);

    bool parseable = false;
    auto expiry = reference_expiry(payload, parseable);
    if (!parseable) {
        require(!expired && expired.error().starts_with("Failed to parse "), "a payload that is not JSON is refused",
                payload);
    } else if (!expiry) {
        require(!expired && expired.error() == "No expiration field in token",
                "a payload without usable exp is refused", payload);
    } else if (!now) {
        require(!expired && expired.error() == "System time error: fuzzed clock failure", "a clock failure is told");
    } else {
        require(expired && *expired == (*now >= *expiry), "the expiry is compared with the clock", payload);
    }
    return 0;
}
