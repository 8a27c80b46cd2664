// File steps on Linux that several callers take with their own texts: private directories,
// writing a whole buffer, reading a descriptor to its end within a bound. Failures are errno
// values; each caller words them (runtime/os_error.hpp). Included by Linux files only.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace brisvane {

/// Creates `dir` and its missing parents, each new one the user's alone (mode 0700), like the
/// files the app keeps inside them. A path that exists as something
/// other than a directory is EEXIST; mkdir refused where the directory exists (a read-only mount)
/// is no failure, nor is a directory another process made meanwhile.
[[nodiscard]] std::expected<void, int> make_private_directories(std::string const& dir);

/// Writes all of `bytes` to `fd`, again after EINTR and short writes.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view bytes);

/// Why read_to_end stopped short: an errno value, or the bound passed.
struct ReadStop {
    int error = 0;  ///< 0 when the content passed the bound
    [[nodiscard]] bool too_large() const { return error == 0; }
};

/// Everything `fd` yields up to its end, again after EINTR; stops as soon as more than
/// `max_bytes` have arrived.
[[nodiscard]] std::expected<std::string, ReadStop> read_to_end(int fd, std::size_t max_bytes);

}  // namespace brisvane
