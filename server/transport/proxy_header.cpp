/*
 * Finds a client's address in the bytes or field value a proxy supplies, through two independent
 * entry points. parse_proxy_header tells the two header forms apart by their leading bytes and
 * passes the whole buffer to parse_text or parse_binary. No state is kept between calls, so after
 * `incomplete` the caller passes the same bytes again from the start with more appended.
 * forwarded_client splits a comma-separated list and walks it from the right. Both paths put
 * addresses through normal_address, so the results share one spelling.
 */
#include "transport/proxy_header.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace practice {

namespace {

constexpr std::string_view text_prefix = "PROXY ";
// The text form's longest line, CRLF included.
constexpr std::size_t max_text_line = 107;
// The explicit 12 is needed because the signature holds a zero byte at index 4, where a plain
// literal conversion would stop.
constexpr std::string_view binary_signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::size_t binary_fixed_part = 16;

// Compares only the length the two have in common, so "PRO" matches "PROXY " and so does a full
// line starting with it. Empty `bytes` match anything.
bool prefix_of(std::string_view bytes, std::string_view whole)
{
    return whole.substr(0, bytes.size()) == bytes.substr(0, whole.size());
}

// Keeps empty parts and yields at least one, so front() on the result is valid even for empty
// text. The parts are views into `text`.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Plain decimal without sign or leading zeros: "0" and "443" pass, while "00", "080" and "65536"
// do not.
bool is_port(std::string_view text)
{
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && text.size() <= 5 && ec == std::errc{} && end == text.data() + text.size() && value <= 65535
           && (text.size() == 1 || text.front() != '0');
}

// An address of `family` written as inet_ntop writes it; nullopt when `text` is not one.
std::optional<std::string> address_of(int family, std::string_view text)
{
    std::array<unsigned char, 16> raw{};
    std::array<char, INET6_ADDRSTRLEN> written{};
    if (::inet_pton(family, std::string(text).c_str(), raw.data()) != 1) return std::nullopt;
    if (!::inet_ntop(family, raw.data(), written.data(), written.size())) return std::nullopt;
    return normal_address(written.data());
}

std::expected<ProxyHeader, ProxyHeaderError> parse_text(std::string_view bytes)
{
    auto end = bytes.substr(0, max_text_line).find("\r\n");
    // Without a CRLF, more bytes help only while the line is under its limit and has no line feed;
    // a lone line feed already rules the line out.
    if (end == std::string_view::npos)
        return std::unexpected(bytes.size() < max_text_line && bytes.find('\n') == std::string_view::npos
                                   ? ProxyHeaderError::incomplete
                                   : ProxyHeaderError::malformed);
    ProxyHeader header{end + 2, std::nullopt};
    auto fields = split(bytes.substr(text_prefix.size(), end - text_prefix.size()), ' ');
    if (fields.front() == "UNKNOWN") return header;  // the rest of the line is to be ignored
    int family = fields.front() == "TCP4" ? AF_INET : fields.front() == "TCP6" ? AF_INET6 : 0;
    // The field count is tested before fields 3 and 4 are indexed. The destination address and
    // both ports must be valid, though only the source is kept.
    if (!family || fields.size() != 5 || !is_port(fields[3]) || !is_port(fields[4]) || !address_of(family, fields[2]))
        return std::unexpected(ProxyHeaderError::malformed);
    header.source = address_of(family, fields[1]);
    if (!header.source) return std::unexpected(ProxyHeaderError::malformed);
    return header;
}

std::expected<ProxyHeader, ProxyHeaderError> parse_binary(std::string_view bytes)
{
    if (bytes.size() < binary_fixed_part) return std::unexpected(ProxyHeaderError::incomplete);
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // Two values share each byte: 0x21 at index 12 is version 2 with command 1, and 0x11 at index
    // 13 is family 1 with transport 1.
    unsigned version = byte(12) >> 4, command = byte(12) & 0x0f;
    unsigned family = byte(13) >> 4, transport = byte(13) & 0x0f;
    // The length field is big-endian and counts what follows the fixed part: bytes 0x00 0x0C give
    // 16 + 12 = 28.
    std::size_t length = binary_fixed_part + (std::size_t{byte(14)} << 8 | byte(15));
    // Checked before waiting for the rest, so an oversized length is refused at once instead of
    // making the caller buffer up to it.
    if (version != 2 || command > 1 || family > 3 || transport > 2 || length > max_proxy_header_bytes)
        return std::unexpected(ProxyHeaderError::malformed);
    if (bytes.size() < length) return std::unexpected(ProxyHeaderError::incomplete);
    ProxyHeader header{length, std::nullopt};
    // LOCAL: the proxy's own connection (a health check, say); UNSPEC and UNIX sources have no address.
    if (command == 0 || family == 0 || family == 3) return header;
    if (transport != 1) return std::unexpected(ProxyHeaderError::malformed);  // only stream connections
    std::size_t address_bytes = family == 1 ? 4 : 16;
    // Two addresses and two 2-byte ports must fit: at least 28 bytes in all for IPv4 and 52 for
    // IPv6. Anything beyond them is extensions, skipped because `length` covers them.
    if (length < binary_fixed_part + 2 * address_bytes + 4) return std::unexpected(ProxyHeaderError::malformed);
    std::array<char, INET6_ADDRSTRLEN> written{};
    if (!::inet_ntop(family == 1 ? AF_INET : AF_INET6, bytes.data() + binary_fixed_part, written.data(),
                     written.size()))
        return std::unexpected(ProxyHeaderError::malformed);
    header.source = normal_address(written.data());
    return header;
}

std::string_view trimmed(std::string_view text)
{
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::expected<ProxyHeader, ProxyHeaderError> parse_proxy_header(std::string_view bytes)
{
    // Empty input would match both prefixes, so it is settled first; after that the first byte
    // alone decides, as the two forms start differently.
    if (bytes.empty()) return std::unexpected(ProxyHeaderError::incomplete);
    if (prefix_of(bytes, binary_signature)) return parse_binary(bytes);
    if (prefix_of(bytes, text_prefix)) {
        if (bytes.size() < text_prefix.size()) return std::unexpected(ProxyHeaderError::incomplete);
        return parse_text(bytes);
    }
    return std::unexpected(ProxyHeaderError::malformed);
}

std::optional<std::string> forwarded_client(std::string_view list, std::span<const AddressRange> trusted)
{
    auto entries = split(list, ',');
    std::optional<std::string> client;
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        client = normal_address(trimmed(*entry));
        // An entry that is no address ends the walk with nullopt; entries further left are not
        // tried in its place.
        if (!client || !in_ranges(*client, trusted)) return client;
    }
    return client;
}

}  // namespace practice
