// The two service base URLs: from the environment, else the build's defaults, each checked by one
// strict reading of a service root that both platforms share.
#include "runtime/settings.hpp"

#include <cstdlib>
#include <string_view>

#include "brisvane/identity.hpp"

namespace brisvane {
namespace {

bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
bool is_hex_digit(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/// A registered name of RFC 3986: unreserved characters, sub-delimiters and percent-escapes.
bool is_registered_name(std::string_view host)
{
    constexpr std::string_view allowed = "-._~!$&'()*+,;=";
    for (std::size_t i = 0; i < host.size(); ++i) {
        char const c = host[i];
        if (c == '%') {
            if (i + 2 >= host.size() || !is_hex_digit(host[i + 1]) || !is_hex_digit(host[i + 2])) return false;
            i += 2;
        } else if (!is_ascii_letter(c) && !is_digit(c) && allowed.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return !host.empty();
}

/// An IPv6 literal between brackets: hex digits, ":" and the "." of an embedded IPv4 address.
bool is_ip_literal(std::string_view host)
{
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
    for (char c : host)
        if (!is_hex_digit(c) && c != ':' && c != '.') return false;
    return host.find(':') != std::string_view::npos;
}

bool is_port(std::string_view port)
{
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

/// An absolute https URL of a service root: "https://" then a host and an optional port, with no
/// user info, path (not even "/"), query or fragment.
bool is_service_root(std::string_view value)
{
    constexpr std::string_view scheme = "https://";
    if (value.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if ((value[i] | 0x20) != scheme[i] && value[i] != scheme[i]) return false;
    std::string_view authority = value.substr(scheme.size());
    std::string_view port;
    std::size_t const colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        port = authority.substr(colon + 1);
        if (!is_port(port)) return false;
        authority = authority.substr(0, colon);
    }
    return authority.starts_with('[') ? is_ip_literal(authority) : is_registered_name(authority);
}

std::expected<std::string, std::string> base_url(char const* variable, std::string_view fallback)
{
    char const* set = std::getenv(variable);
    std::string value = set ? std::string(set) : std::string(fallback);
    if (is_service_root(value)) return value;
    std::string source = set ? std::string(variable) : std::string("the built-in default for ") + variable;
    return std::unexpected(source + " is \"" + value
                           + "\", which is not an absolute https URL without path, query or trailing \"/\"");
}

}  // namespace

std::expected<Settings, std::string> settings_from_environment()
{
    auto knowledge = base_url("BRISVANE_KNOWLEDGE_URL", identity::default_knowledge_url);
    if (!knowledge) return std::unexpected(knowledge.error());
    auto questions = base_url("BRISVANE_QUESTIONS_URL", identity::default_questions_url);
    if (!questions) return std::unexpected(questions.error());
    return Settings{std::move(*knowledge), std::move(*questions)};
}

}  // namespace brisvane
