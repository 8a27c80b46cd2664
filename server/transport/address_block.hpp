// The unit in which per-address limits count a client (what one subscriber usually holds), and the address
// ranges options name, such as the proxies whose word on a client's address is taken.
#pragma once

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace practice {

/// The block `address` counts in: an IPv4 address as is (also when mapped into IPv6), an IPv6 address by its
/// /64 prefix ("2001:db8:1:2::/64"); text that is no address stays as it is. The sign-in throttle and the
/// connection caps both key on it, so a subscriber's many IPv6 addresses get one share, not one each.
[[nodiscard]] std::string address_block(std::string_view address);

/// An address range in CIDR form ("10.0.0.0/8", "2001:db8::/32"); a bare address is a range of one.
using AddressRange = std::variant<boost::asio::ip::network_v4, boost::asio::ip::network_v6>;

/// The range `text` names, or why it names none.
[[nodiscard]] std::expected<AddressRange, std::string> parse_address_range(std::string_view text);

/// `text` as an address in its usual written form (an IPv4 address mapped into IPv6 as IPv4); nullopt when
/// it is no address.
[[nodiscard]] std::optional<std::string> normal_address(std::string_view text);

/// Whether the address `text` lies in one of `ranges` (an IPv4 address mapped into IPv6 counts as IPv4).
[[nodiscard]] bool in_ranges(std::string_view text, std::span<const AddressRange> ranges);

}  // namespace practice
