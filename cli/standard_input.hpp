// The arguments object read from standard input (`-` in its place), so that a password never has
// to stand in the argument list, which every local user can read while the command runs.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace brisvane::cli {

/// Arguments are a few short fields; anything past this is something else piped in by mistake.
inline constexpr std::size_t max_standard_input_bytes = 64 * 1024;

/// Everything on standard input up to its end, as bytes. Refused with a message for the user: a
/// terminal (nothing would end the input, and the password would echo), standard input closed or
/// unreadable, and more than max_standard_input_bytes.
[[nodiscard]] std::expected<std::string, std::string> read_standard_input();

}  // namespace brisvane::cli
