// Command-line options of brisvane-practice.
#pragma once

#include "https_server.hpp"
#include "mastery.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace practice {

enum class ServiceSet { both, knowledge, questions };

struct Options {
    int knowledge_port = 8443;
    int questions_port = 8444;
    ServiceSet services = ServiceSet::both;
    std::string bind_address = "127.0.0.1";
    std::string cert_file;
    std::string key_file;
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::string> database_url;
    std::optional<std::uint64_t> seed;
    std::int64_t token_minutes = 15;
    MasteryModel model;
    std::optional<std::filesystem::path> ports_file;
    TransportSettings transport;
    bool help = false;
};

/// Parses argv (without the program name); an error text for anything unknown, missing or out of range.
[[nodiscard]] std::expected<Options, std::string> parse_options(std::span<char* const> args);

/// The --help text.
[[nodiscard]] std::string usage_text();

/// $XDG_DATA_HOME/brisvane-practice, falling back to ~/.local/share/brisvane-practice.
[[nodiscard]] std::expected<std::filesystem::path, std::string> default_data_dir();

}  // namespace practice
