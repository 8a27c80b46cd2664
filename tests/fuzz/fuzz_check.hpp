// What every fuzz target shares: a property check that stops the run with the failing input
// saved, and a reader that splits one fuzz input into the pieces a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

namespace brisvane::fuzz {

/// Stops the run when a property does not hold; libFuzzer then saves the input as a crash.
inline void require(bool holds, std::string_view property, std::string_view detail = {})
{
    if (holds) return;
    std::fprintf(stderr, "property violated: %.*s\n", static_cast<int>(property.size()), property.data());
    if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

/// Takes pieces off the front of a fuzz input.
class Input {
public:
    Input(std::uint8_t const* data, std::size_t size) : m_rest(reinterpret_cast<char const*>(data), size) { }

    /// One byte, or 0 once the input is used up.
    std::uint8_t byte()
    {
        if (m_rest.empty()) return 0;
        auto value = static_cast<std::uint8_t>(m_rest.front());
        m_rest.remove_prefix(1);
        return value;
    }

    /// Everything up to the first `separator` (which is dropped), or all that is left.
    std::string_view until(char separator)
    {
        auto at = m_rest.find(separator);
        auto piece = m_rest.substr(0, at);
        m_rest.remove_prefix(at == std::string_view::npos ? m_rest.size() : at + 1);
        return piece;
    }

    [[nodiscard]] std::string_view rest() const { return m_rest; }

private:
    std::string_view m_rest;
};

inline bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes)
{
    for (auto prefix : prefixes)
        if (text.starts_with(prefix)) return true;
    return false;
}

}  // namespace brisvane::fuzz
