// The signing key kept as a private (0600) PEM file in the data directory.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace practice {

/// Reads the key at `path`, or writes a newly generated one there first; safe when two processes race.
[[nodiscard]] std::expected<std::string, std::string> load_or_create_key_file(
    std::filesystem::path const& path, std::function<std::expected<std::string, std::string>()> const& generate);

}  // namespace practice
