// The path rules of the token files and the order of an atomic replacement, shared by both
// platforms.
#include "auth/token_files.hpp"

namespace brisvane::auth {

std::string join_path(std::string_view dir, std::string_view name, PathRules rules)
{
    if (dir.empty()) return {};
    std::string path(dir);
    if (rules.separators.find(path.back()) == std::string_view::npos) path += rules.preferred;
    path.append(name);
    return path;
}

std::string parent_path(std::string path, PathRules rules)
{
    auto const is_separator = [&](char c) { return rules.separators.find(c) != std::string_view::npos; };
    while (path.size() > 1 && is_separator(path.back()))
        path.pop_back();
    auto const last = path.find_last_of(rules.separators);
    if (last == std::string::npos) return {};
    // "/a" and "C:\a" have a root for their parent, kept with its separator; "/" itself has none.
    bool const drive_root = last == 2 && path[1] == ':';
    if (last == 0 || drive_root) {
        if (path.size() == last + 1) return {};
        path.resize(last + 1);
        return path;
    }
    path.resize(last);
    return path;
}

std::expected<void, WriteFault> replace_file(std::string const& dir, std::string_view name, std::string_view bytes)
{
    auto temporary = create_temporary(dir, name);
    if (!temporary) return std::unexpected(WriteFault{WriteFault::Step::create, temporary.error()});
    auto moved = write_and_flush(*temporary, bytes);
    if (moved) moved = move_over(*temporary, join_path(dir, name));
    if (!moved) {
        discard_temporary(*temporary);
        return std::unexpected(WriteFault{WriteFault::Step::write, moved.error()});
    }
    sync_directory(dir);
    return {};
}

}  // namespace brisvane::auth
