// The token files' operations on Linux: private modes, O_CLOEXEC, mkostemp under flock, fsync and
// rename (in the order of replace_file, token_files.cpp).
#include "auth/token_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "runtime/files_linux.hpp"
#include "runtime/os_error.hpp"

namespace brisvane::auth {

const PathRules native_path_rules{"/", '/'};

namespace {

/// What a token file that is not a regular file is instead, for its read failure.
std::string not_a_regular_file(mode_t mode)
{
    char const* kind = S_ISFIFO(mode)   ? "a named pipe"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "not a regular file";
    return std::string("the token file is ") + kind + ", not a regular file";
}

/// The temporary files of replace_file are "." + the file's name + ".tmp-" + six characters chosen
/// by mkostemp.
constexpr std::string_view temporary_infix = ".tmp-";
constexpr std::size_t temporary_suffix_size = 6;

std::string temporary_pattern(std::string_view name)
{
    return "." + std::string(name) + std::string(temporary_infix) + std::string(temporary_suffix_size, 'X');
}

bool is_temporary_name(std::string_view entry, std::span<std::string_view const> names)
{
    for (std::string_view name : names) {
        const std::string prefix = "." + std::string(name) + std::string(temporary_infix);
        if (!entry.starts_with(prefix) || entry.size() != prefix.size() + temporary_suffix_size) continue;
        const std::string_view suffix = entry.substr(prefix.size());
        auto const alphanumeric = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        };
        if (std::ranges::all_of(suffix, alphanumeric)) return true;
    }
    return false;
}

/// Creates the temporary file of a replacement, locked for as long as it is open. If a sweep
/// removed the new file before the lock was taken, another is made.
std::expected<int, int> create_locked_temporary(std::string const& dir, std::string_view name, std::string& path)
{
    for (int attempt = 0;; ++attempt) {
        path = join_path(dir, temporary_pattern(name));
        // mkostemp opens with O_CREAT | O_EXCL and mode 0600.
        int const fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0) return std::unexpected(errno);
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) { }
        struct stat info { };
        if (attempt == 2 || (::fstat(fd, &info) == 0 && info.st_nlink > 0)) return fd;
        ::close(fd);
    }
}

}  // namespace

std::expected<std::string, ReadFault> read_whole_file(std::string const& path)
{
    // O_NONBLOCK: opening a named pipe must not wait for a writer (it changes nothing for a
    // regular file); anything but a regular file is refused before a byte is read.
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(ReadFault{ReadFault::Step::open, os_error_description(errno)});
    auto const fail = [fd](std::string description) {
        ::close(fd);
        return std::unexpected(ReadFault{ReadFault::Step::read, std::move(description)});
    };
    struct stat info { };
    if (::fstat(fd, &info) != 0) return fail(os_error_description(errno));
    if (S_ISDIR(info.st_mode)) return fail(os_error_description(EISDIR));
    if (!S_ISREG(info.st_mode)) return fail(not_a_regular_file(info.st_mode));
    auto content = read_to_end(fd, max_token_file_bytes);
    if (!content)
        return fail(content.error().too_large() ? "the token file is larger than 1 MiB"
                                                : os_error_description(content.error().error));
    ::close(fd);
    return std::move(*content);
}

std::expected<void, std::string> make_directories(std::string const& dir)
{
    if (auto made = make_private_directories(dir); !made) return std::unexpected(os_error_description(made.error()));
    return {};
}

std::expected<TemporaryFile, std::string> create_temporary(std::string const& dir, std::string_view name)
{
    std::string path;
    auto const created = create_locked_temporary(dir, name, path);
    if (!created) return std::unexpected(os_error_description(created.error()));
    return TemporaryFile{std::move(path), *created};
}

std::expected<void, std::string> write_and_flush(TemporaryFile const& file, std::string_view bytes)
{
    int const fd = static_cast<int>(file.handle);
    if (auto written = write_all(fd, bytes); !written) return std::unexpected(os_error_description(written.error()));
    if (::fsync(fd) != 0) return std::unexpected(os_error_description(errno));
    return {};
}

// The file stays open, and so locked, until it has been renamed or removed.
std::expected<void, std::string> move_over(TemporaryFile& file, std::string const& target)
{
    if (::rename(file.path.c_str(), target.c_str()) != 0) return std::unexpected(os_error_description(errno));
    // The content is on disk already (fsync), so close has nothing left to report.
    ::close(static_cast<int>(std::exchange(file.handle, TemporaryFile::closed)));
    return {};
}

void discard_temporary(TemporaryFile& file)
{
    ::unlink(file.path.c_str());
    if (file.handle != TemporaryFile::closed)
        ::close(static_cast<int>(std::exchange(file.handle, TemporaryFile::closed)));
}

/// Flushes the directory entry of a finished rename to disk.
void sync_directory(std::string const& dir)
{
    int const fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

/// A replacement holds an exclusive lock on its temporary file from creation to rename, so a file
/// whose lock can be taken has no writer left. Only regular files of ours are touched, and links
/// are never followed.
void remove_leftover_temporaries(std::string const& dir, std::span<std::string_view const> names)
{
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return;
    int const dir_fd = ::dirfd(listing);
    while (dirent const* entry = ::readdir(listing)) {
        if (!is_temporary_name(entry->d_name, names)) continue;
        int const fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;  // a link (ELOOP), or gone meanwhile
        struct stat opened { };
        struct stat named { };
        // The name must still lead to the locked file: a writer may have renamed it meanwhile.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid()
            && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0
            && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
            ::unlinkat(dir_fd, entry->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(listing);
}

std::expected<void, std::string> remove_file(std::string const& path)
{
    if (::unlink(path.c_str()) != 0) return std::unexpected(os_error_description(errno));
    return {};
}

std::expected<void, std::string> remove_file_if_present(std::string const& path)
{
    // ENOTDIR: the directory is missing or a file, so there is no file inside it either.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
        return std::unexpected(os_error_description(errno));
    }
    return {};
}

}  // namespace brisvane::auth
