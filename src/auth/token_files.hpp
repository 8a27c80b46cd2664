// The file operations beneath the token store, one file per platform, and the path rules they
// share. Every failure comes back as the operating system's description of it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace brisvane::auth {

/// The separators this platform's paths split on ("/" on Linux; "\" and "/" on Windows) and the
/// one it writes.
struct PathRules {
    std::string_view separators;
    char preferred;
};
extern const PathRules native_path_rules;

/// `dir` and `name` joined without doubling a trailing separator. An empty `dir` names no place
/// at all, so the result is empty too and every file call on it fails instead of quietly using
/// the process's working directory.
[[nodiscard]] std::string join_path(std::string_view dir, std::string_view name, PathRules rules = native_path_rules);

/// The path with its last component removed (a root such as "/" or "C:\" kept whole), or empty
/// when there is no parent to create.
[[nodiscard]] std::string parent_path(std::string path, PathRules rules = native_path_rules);

/// Why a whole-file read gave no bytes: the open failed, or reading after a good open did.
struct ReadFault {
    enum class Step { open, read } step;
    std::string description;
};

/// The whole content of the file, read in binary.
[[nodiscard]] std::expected<std::string, ReadFault> read_whole_file(std::string const& path);

/// Creates `dir` and its missing parents, private to the user; an existing directory is fine.
[[nodiscard]] std::expected<void, std::string> make_directories(std::string const& dir);

/// Why replacing a file failed: its temporary could not be created, or writing and moving it did.
struct WriteFault {
    enum class Step { create, write } step;
    std::string description;
};

/// Replaces `dir`/`name` with exactly `bytes` through a private temporary file in the same
/// directory, flushed and then moved over the target: a crash leaves the old content or the new.
[[nodiscard]] std::expected<void, WriteFault> replace_file(std::string const& dir, std::string_view name,
                                                           std::string_view bytes);

/// Deletes the file; a missing file is a failure.
[[nodiscard]] std::expected<void, std::string> remove_file(std::string const& path);

}  // namespace brisvane::auth
