// The two service base URLs, the only settings besides the compiled-in configuration.
#pragma once

#include <expected>
#include <string>

namespace brisvane {

/// The two service base URLs, fixed for the life of the process.
struct Settings {
    std::string knowledge_url;  ///< e.g. "https://localhost:8443", no path, no trailing "/"
    std::string questions_url;  ///< e.g. "https://localhost:8444"
};

/// Reads BRISVANE_KNOWLEDGE_URL and BRISVANE_QUESTIONS_URL, falling back to the build-time
/// defaults; a value that is not an absolute https URL without path, query or trailing "/"
/// is refused with a message that names the variable.
[[nodiscard]] std::expected<Settings, std::string> settings_from_environment();

}  // namespace brisvane
