#include "transport/address_block.hpp"

#include <boost/asio/ip/address.hpp>

#include <arpa/inet.h>
#include <cstring>

namespace practice {

std::string address_block(std::string_view address)
{
    std::string text(address);
    in6_addr v6{};
    // Dotted IPv4 fails an AF_INET6 parse just as other text does, so both leave here unchanged.
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        char v4[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &v6.s6_addr[12], v4, sizeof v4);
        return v4;
    }
    // Clearing the low eight bytes gives neighbours one key: 2001:db8:1:2::5 and 2001:db8:1:2::9
    // both become 2001:db8:1:2::/64.
    std::memset(&v6.s6_addr[8], 0, 8);
    char prefix[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &v6, prefix, sizeof prefix);
    return std::string(prefix) + "/64";
}

}  // namespace practice

namespace practice {

namespace {

namespace ip = boost::asio::ip;

// The address, with an IPv4-mapped IPv6 one turned into IPv4.
std::optional<ip::address> to_address(std::string_view text)
{
    boost::system::error_code ec;
    auto address = ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

}  // namespace

std::expected<AddressRange, std::string> parse_address_range(std::string_view text)
{
    std::string whole(text);
    if (whole.find('/') == std::string::npos) whole += text.find(':') == std::string_view::npos ? "/32" : "/128";
    boost::system::error_code ec;
    if (whole.find(':') == std::string::npos) {
        auto network = ip::make_network_v4(whole, ec);
        // A range whose address has host bits set is most likely a typo for another range: refused.
        if (!ec && network.network() == network.address()) return network;
    } else {
        auto network = ip::make_network_v6(whole, ec);
        if (!ec && network.network() == network.address()) return network;
    }
    return std::unexpected("\"" + std::string(text) + "\" is no address range such as 10.0.0.0/8 or fd00::/8");
}

std::optional<std::string> normal_address(std::string_view text)
{
    auto address = to_address(text);
    if (!address) return std::nullopt;
    return address->to_string();
}

bool in_ranges(std::string_view text, std::span<const AddressRange> ranges)
{
    auto address = to_address(text);
    if (!address) return false;
    for (auto const& range : ranges) {
        bool inside = std::visit(
            [&](auto const& network) {
                using Network = std::decay_t<decltype(network)>;
                if constexpr (std::is_same_v<Network, ip::network_v4>) {
                    return address->is_v4()
                           && ip::make_network_v4(address->to_v4(), network.prefix_length()).network()
                                  == network.network();
                } else {
                    return address->is_v6()
                           && ip::make_network_v6(address->to_v6(), network.prefix_length()).network()
                                  == network.network();
                }
            },
            range);
        if (inside) return true;
    }
    return false;
}

}  // namespace practice
