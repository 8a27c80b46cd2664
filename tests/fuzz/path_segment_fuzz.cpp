// The path segment encoder: every parameter becomes exactly one segment of unreserved characters
// and upper-case %XX escapes that decodes back to the parameter, except "", "." and "..", which
// fail as a builder error.
#include <cstdint>

#include "fuzz_check.hpp"
#include "http/http_request.hpp"

namespace {

bool is_unreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
           || c == '_' || c == '~';
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower-case escapes are not what the encoder writes
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using brisvane::fuzz::require;
    std::string_view parameter(reinterpret_cast<char const*>(data), size);
    auto segment = brisvane::encode_path_segment(parameter);
    if (parameter.empty() || parameter == "." || parameter == "..") {
        require(!segment && segment.error().description() == "builder error", "dot segments fail as a builder error");
        return 0;
    }
    require(segment.has_value(), "every other parameter is encoded");
    std::string decoded;
    for (std::size_t i = 0; i < segment->size(); ++i) {
        char c = (*segment)[i];
        if (is_unreserved(c)) {
            decoded += c;
            continue;
        }
        require(c == '%', "only unreserved characters and escapes", *segment);
        require(i + 2 < segment->size(), "an escape has two digits", *segment);
        int high = hex_value((*segment)[i + 1]);
        int low = hex_value((*segment)[i + 2]);
        require(high >= 0 && low >= 0, "escapes are upper-case hex", *segment);
        int byte = high << 4 | low;
        require(!is_unreserved(static_cast<char>(byte)), "unreserved characters are never escaped", *segment);
        decoded += static_cast<char>(byte);
        i += 2;
    }
    require(decoded == parameter, "the segment decodes back to the parameter");
    return 0;
}
