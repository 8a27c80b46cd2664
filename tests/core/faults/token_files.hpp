// The bytes of every file in an app-data directory, to show a failure left them as they were.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace brisvane::testing {

using DirectoryBytes = std::map<std::string, std::string>;

inline DirectoryBytes directory_bytes(std::filesystem::path const& dir)
{
    DirectoryBytes files;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator(dir, error)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        files[entry.path().filename().string()] = bytes.str();
    }
    return files;
}

}  // namespace brisvane::testing
