// The PROXY header and X-Forwarded-For readers, and the address ranges behind --trusted-proxy.
#include "transport/proxy_header.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace practice;
using namespace std::string_literals;

namespace {

// A binary header: signature, version and command, family and transport, then `body`.
std::string binary(unsigned char command, unsigned char family, std::string const& body)
{
    // The length 12 is given because the signature holds a NUL as its fifth byte; built from the
    // literal alone, the string would end after four bytes.
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    // The high half of this byte is the version and the low half the command, so command 1 gives
    // 0x21 and LOCAL, command 0, gives 0x20.
    header += static_cast<char>(0x20 | command);
    header += static_cast<char>(family);
    // The body length goes out in two bytes, high byte first: a 12-byte body gives 00 0c.
    header += static_cast<char>(body.size() >> 8);
    header += static_cast<char>(body.size() & 0xff);
    return header + body;
}

// Source address, destination address, then both ports: 4 + 4 + 4 = 12 bytes, so a whole header is
// 16 + 12 = 28 bytes. The `s` suffix keeps the NUL bytes that a plain literal would lose in the
// conversion to a string.
const std::string v4_addresses = "\xcb\x00\x71\x07"s + "\x0a\x00\x00\x01"s + "\xc7\x38\x01\xbb"s;
// Each address is 4 + 11 + 1 = 16 bytes; with the ports the block is 36 bytes and the whole header
// 52.
const std::string v6_addresses = "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x07"s + "\x20\x01\x0d\xb8"s
                                 + std::string(11, '\0') + "\x01"s + "\xc7\x38\x01\xbb"s;
const std::string mapped_addresses = std::string(10, '\0') + "\xff\xff\xcb\x00\x71\x07"s + std::string(16, '\0')
                                     + "\xc7\x38\x01\xbb"s;

}  // namespace

TEST(ProxyHeader, ReadsBothFormsAndRefusesWhatIsNoHeader)
{
    // The cases for `incomplete` are beginnings of a valid header that more bytes could finish;
    // those for `malformed` must be refused at once, without waiting for more.
    enum Outcome { source, no_source, incomplete, malformed };
    const struct {
        char const* name;
        std::string bytes;
        Outcome outcome;
        // The length counts the header alone, since the caller has to find the bytes behind it:
        // the first case carries three more bytes and still expects 43.
        std::string address = {};
        std::size_t length = 0;
    } cases[] = {
        {"text, IPv4, hello behind", "PROXY TCP4 203.0.113.7 10.0.0.1 51000 443\r\n\x16\x03\x01", source, "203.0.113.7",
         43},
        {"text, IPv6", "PROXY TCP6 2001:db8::7 2001:db8::1 51000 443\r\n", source, "2001:db8::7", 46},
        {"text, unknown family", "PROXY UNKNOWN ff 00 1 2\r\n", no_source, {}, 25},
        {"text, cut short", "PROXY TCP4 203.0", incomplete},
        {"text, first bytes only", "PRO", incomplete},
        {"text, bad address", "PROXY TCP4 203.0.113.999 10.0.0.1 51000 443\r\n", malformed},
        {"text, IPv4 address as TCP6", "PROXY TCP6 203.0.113.7 10.0.0.1 51000 443\r\n", malformed},
        {"text, port out of range", "PROXY TCP4 203.0.113.7 10.0.0.1 99999 443\r\n", malformed},
        {"text, a field missing", "PROXY TCP4 203.0.113.7 10.0.0.1 51000\r\n", malformed},
        {"text, bare LF", "PROXY TCP4 203.0.113.7 10.0.0.1 51000 443\n", malformed},
        {"text, no line end within 107 bytes", "PROXY TCP4 " + std::string(120, '1'), malformed},
        {"a request instead", "GET / HTTP/1.1\r\n", malformed},
        {"a client hello instead", "\x16\x03\x01\x02\x00", malformed},
        {"binary, IPv4, hello behind", binary(1, 0x11, v4_addresses) + "\x16\x03", source, "203.0.113.7", 28},
        {"binary, IPv6", binary(1, 0x21, v6_addresses), source, "2001:db8::7", 52},
        {"binary, IPv4 mapped into IPv6", binary(1, 0x21, mapped_addresses), source, "203.0.113.7", 52},
        {"binary, extensions after the addresses", binary(1, 0x11, v4_addresses + "\x04\x00\x01\x00"s), source,
         "203.0.113.7", 32},
        {"binary, LOCAL", binary(0, 0x00, ""), no_source, {}, 16},
        {"binary, unspecified family", binary(1, 0x00, "abc"), no_source, {}, 19},
        {"binary, signature only", binary(1, 0x11, v4_addresses).substr(0, 12), incomplete},
        {"binary, addresses cut short", binary(1, 0x11, v4_addresses).substr(0, 20), incomplete},
        {"binary, too short for its family", binary(1, 0x11, v4_addresses.substr(0, 8)), malformed},
        {"binary, version 1", "\r\n\r\n\0\r\nQUIT\n\x11\x11\x00\x0c"s + v4_addresses, malformed},
        {"binary, datagram", binary(1, 0x12, v4_addresses), malformed},
        {"binary, longer than taken", binary(1, 0x11, v4_addresses + std::string(2000, '\0')), malformed},
    };
    for (auto const& c : cases) {
        auto header = parse_proxy_header(c.bytes);
        switch (c.outcome) {
        // A header without a source is still a success: its length must be right so that it can be
        // skipped, as with the 16 bytes of LOCAL.
        case source:
        case no_source:
            ASSERT_TRUE(header.has_value()) << c.name;
            EXPECT_EQ(header->length, c.length) << c.name;
            EXPECT_EQ(header->source.value_or(""), c.address) << c.name;
            // Checked apart from the address, because value_or("") above would not tell a missing
            // source from an empty one.
            EXPECT_EQ(header->source.has_value(), c.outcome == source) << c.name;
            break;
        case incomplete:
        case malformed:
            ASSERT_FALSE(header.has_value()) << c.name;
            EXPECT_EQ(header.error(),
                      c.outcome == incomplete ? ProxyHeaderError::incomplete : ProxyHeaderError::malformed)
                << c.name;
            break;
        }
    }
}

TEST(ProxyHeader, ForwardedForNamesTheRightmostUntrustedEntry)
{
    // The second entry has no prefix length and stands for that one address, which is why
    // 2001:db8::7 below counts as a client and not as a trusted hop.
    std::vector<AddressRange> trusted = {*parse_address_range("10.0.0.0/8"), *parse_address_range("2001:db8::1")};
    const struct {
        char const* list;
        // Empty when an unreadable entry is met, going from the right, before any untrusted
        // address. Garbage further left does no harm, and when every hop is trusted the leftmost
        // one is named.
        std::optional<std::string> client;
    } cases[] = {
        {"198.51.100.1", "198.51.100.1"},
        {"6.6.6.6, 198.51.100.1", "198.51.100.1"},  // what the client wrote itself counts for nothing
        {"198.51.100.1, 10.0.0.5,2001:db8::1", "198.51.100.1"},  // trusted hops are skipped
        {"10.0.0.5, 10.0.0.6", "10.0.0.5"},
        {"garbage, 198.51.100.1", "198.51.100.1"},
        {" ::ffff:198.51.100.1\t", "198.51.100.1"},
        {"2001:db8::7", "2001:db8::7"},
        {"198.51.100.1, garbage", std::nullopt},
        {"198.51.100.1:443", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases)
        EXPECT_EQ(forwarded_client(c.list, trusted), c.client) << c.list;
}

TEST(ProxyHeader, TrustedRangesAreCheckedAddressByAddress)
{
    for (char const* refused : {"10.0.0.1/8", "10.0.0.0/33", "fd00::1/8", "proxy.example", ""})
        EXPECT_FALSE(parse_address_range(refused).has_value()) << refused;
    std::vector<AddressRange> trusted = {*parse_address_range("10.0.0.0/8"), *parse_address_range("192.0.2.7"),
                                         *parse_address_range("fd00::/8")};
    for (char const* inside : {"10.255.0.1", "192.0.2.7", "::ffff:10.1.2.3", "fd12::1"})
        EXPECT_TRUE(in_ranges(inside, trusted)) << inside;
    for (char const* outside : {"11.0.0.1", "192.0.2.8", "fe80::1", "::a00:1", "nonsense"})
        EXPECT_FALSE(in_ranges(outside, trusted)) << outside;
}
