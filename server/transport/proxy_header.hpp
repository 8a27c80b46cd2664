// Where a client behind a trusted proxy really is: the PROXY protocol header a pass-through proxy sends ahead
// of the client's bytes (text form 1 and binary form 2), and the X-Forwarded-For list a TLS-ending proxy adds.
#pragma once

#include "transport/address_block.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace practice {

/// The longest PROXY header taken (form 2 may carry extensions; what proxies send is far shorter).
constexpr std::size_t max_proxy_header_bytes = 1024;

struct ProxyHeader {
    /// Bytes the header takes up; what follows is the client's own stream.
    std::size_t length = 0;
    /// The client's address; nullopt when the proxy speaks for itself (LOCAL, UNKNOWN, a non-IP family),
    /// so the connection counts as the proxy's.
    std::optional<std::string> source;
};

enum class ProxyHeaderError { incomplete, malformed };

/// The PROXY header at the start of `bytes`: `incomplete` while a prefix of one could still become valid,
/// `malformed` for anything else (no header at all included).
[[nodiscard]] std::expected<ProxyHeader, ProxyHeaderError> parse_proxy_header(std::string_view bytes);

/// The client an X-Forwarded-For list names (`list` holds every such field's value, joined by commas in
/// the order received): the rightmost entry not in `trusted`, since each trusted hop appends the peer it
/// saw and entries left of the first untrusted one are the client's own say; the leftmost when all are
/// trusted. Nullopt when the list is empty or the entry it comes to is no address.
[[nodiscard]] std::optional<std::string> forwarded_client(std::string_view list, std::span<const AddressRange> trusted);

}  // namespace practice
