// The unit in which per-address limits count a client: what one subscriber usually holds.
#pragma once

#include <string>
#include <string_view>

namespace practice {

/// The block `address` counts in: an IPv4 address as is (also when mapped into IPv6), an IPv6 address by its
/// /64 prefix ("2001:db8:1:2::/64"); text that is no address stays as it is. The sign-in throttle and the
/// connection caps both key on it, so a subscriber's many IPv6 addresses get one share, not one each.
[[nodiscard]] std::string address_block(std::string_view address);

}  // namespace practice
