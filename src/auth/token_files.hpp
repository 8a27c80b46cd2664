// The file operations beneath the token store, one file per platform, and the path rules they
// share. Every failure comes back as the operating system's description of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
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

/// A token is a few hundred bytes, a few KiB at the very most (a bearer token must fit in a
/// request header, which services cap at 8 to 16 KiB); sealing adds 33 bytes. A token file past
/// 1 MiB is something else in its place, and reading it whole would only use up memory.
inline constexpr std::size_t max_token_file_bytes = 1024 * 1024;

/// The whole content of the file, read in binary. Anything but a regular file is refused before a
/// byte is read ("the token file is a named pipe, not a regular file"; a directory fails with the
/// system's own description), and so is content past max_token_file_bytes ("the token file is
/// larger than 1 MiB"); both are read faults.
[[nodiscard]] std::expected<std::string, ReadFault> read_whole_file(std::string const& path);

/// Creates `dir` and its missing parents, private to the user; an existing directory is fine.
[[nodiscard]] std::expected<void, std::string> make_directories(std::string const& dir);

/// Why replacing a file failed: its temporary could not be created, or writing and moving it did.
struct WriteFault {
    enum class Step { create, write } step;
    std::string description;
};

/// Replaces `dir`/`name` with exactly `bytes` through a private temporary file in the same
/// directory ("." + name + ".tmp-" + a unique suffix), flushed and then moved over the target: a
/// crash leaves the old content or the new. On Linux the temporary is locked (flock) from its
/// creation until it has been renamed or removed, which tells remove_leftover_temporaries that a
/// writer is still at work.
[[nodiscard]] std::expected<void, WriteFault> replace_file(std::string const& dir, std::string_view name,
                                                           std::string_view bytes);

/// The platform's primitives beneath replace_file, which holds their order once for both.
/// A temporary file of a replacement, created new and open for writing: an fd or a HANDLE.
struct TemporaryFile {
    static constexpr std::intptr_t closed = -1;
    std::string path;
    std::intptr_t handle = closed;
};

/// Creates the private temporary file of a replacement of `dir`/`name`, named "." + name +
/// ".tmp-" + a unique suffix, and opens it for writing (on Linux under flock, as said above).
[[nodiscard]] std::expected<TemporaryFile, std::string> create_temporary(std::string const& dir, std::string_view name);

/// Writes every byte and flushes them to disk.
[[nodiscard]] std::expected<void, std::string> write_and_flush(TemporaryFile const& file, std::string_view bytes);

/// Moves the temporary over `target` in one step, replacing it; the temporary is closed once
/// moved (on Windows before the move, which an open file does not allow).
[[nodiscard]] std::expected<void, std::string> move_over(TemporaryFile& file, std::string const& target);

/// Closes the temporary if it is still open and removes it, after a failed replacement.
void discard_temporary(TemporaryFile& file);

/// Makes a finished move in `dir` durable where the system needs a step of its own for that.
/// Best effort: the new file is in place and readable either way.
void sync_directory(std::string const& dir);

/// Removes the temporary files that replace_file calls for any of `names` left behind in `dir`
/// when killed before their move (each holds a sealed token). Best effort: a leftover that cannot
/// be removed harms nothing but space.
void remove_leftover_temporaries(std::string const& dir, std::span<std::string_view const> names);

/// Deletes the file; a missing file is a failure.
[[nodiscard]] std::expected<void, std::string> remove_file(std::string const& path);

/// Deletes the file if it is there: a missing file, or a missing directory above it, is no failure.
[[nodiscard]] std::expected<void, std::string> remove_file_if_present(std::string const& path);

}  // namespace brisvane::auth
