// The strict base64url decoder: every text decodes or fails with one of its described reasons;
// what decodes is exactly the canonical encoding of its bytes, and every byte string survives
// the round trip through the canonical encoder.
#include <cstdint>

#include "auth/token_payload.hpp"
#include "base64url.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using brisvane::auth::decode_base64url_strict;
    using namespace brisvane::fuzz;
    std::string_view text(reinterpret_cast<char const*>(data), size);

    auto decoded = decode_base64url_strict(text);
    if (decoded) {
        require(base64url_padded(*decoded) == text, "only the canonical encoding of some bytes decodes",
                std::string(text));
    } else {
        require(starts_with_any(decoded.error(), {"invalid length", "invalid padding at offset ", "invalid character ",
                                                  "non-zero trailing bits in the last character"}),
                "a refused text gives one of the decoder's reasons", decoded.error());
    }

    auto round_trip = decode_base64url_strict(base64url_padded(text));
    require(round_trip && *round_trip == text, "any bytes survive encoding and decoding");
    return 0;
}
