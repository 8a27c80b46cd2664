// The two token files: whole-file reads, atomic protected stores and deletion, all as values.
#include "auth/token_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "auth/protect.hpp"
#include "services/text_decode.hpp"

namespace brisvane::auth {
namespace {

/// One token file with the messages of the store steps that can fail on it.
struct TokenFile {
    std::string_view name;
    std::string_view create_failure;
    std::string_view write_failure;
};

constexpr TokenFile access_token_file{"jwt.txt", "Failed to create file for jwt token: ",
                                      "Failed to write to jwt token file: "};
constexpr TokenFile refresh_token_file{"refresh.txt", "Failed to create file for refresh token: ",
                                       "Failed to write to refresh token file: "};
constexpr std::string_view create_directory_failure = "Failed to create directory: ";

/// Directories the store creates are the user's alone, like the files inside them.
constexpr mode_t private_directory_mode = 0700;

/// `dir`/`name`, without doubling a trailing separator. An empty `dir` names no place at all, so
/// the result is empty too and every file call on it fails with "No such file or directory"
/// instead of quietly using the process's working directory.
std::string join(std::string_view dir, std::string_view name)
{
    if (dir.empty()) return {};
    std::string path(dir);
    if (path.back() != '/') path += '/';
    path.append(name);
    return path;
}

/// The path with its last component removed, or empty when there is no parent to create.
std::string parent_of(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return {};
    path.resize(slash);
    return path;
}

bool is_directory(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

/// Creates `dir` and its missing parents with mode 0700; an existing directory is fine, even
/// where mkdir itself is refused (a read-only mount), and an existing non-directory is EEXIST.
std::expected<void, int> make_directories(const std::string& dir)
{
    if (dir.empty()) return std::unexpected(ENOENT);
    if (::mkdir(dir.c_str(), private_directory_mode) == 0) return {};
    const int error = errno;
    if (is_directory(dir)) return {};
    if (error != ENOENT) return std::unexpected(error);
    const std::string parent = parent_of(dir);
    if (parent.empty()) return std::unexpected(error);
    if (auto made = make_directories(parent); !made) return made;
    if (::mkdir(dir.c_str(), private_directory_mode) == 0) return {};
    const int retry_error = errno;
    if (is_directory(dir)) return {};  // made meanwhile by another process
    return std::unexpected(retry_error);
}

/// Why a whole-file read gave no bytes: the open failed, or reading after a good open did.
struct ReadFault {
    enum class Step { open, read } step;
    int error;  ///< an errno value, or 0 when `description` says what is wrong
    std::string description = {};
};

/// A token is a few hundred bytes, a few KiB at the very most (a bearer token must fit in a
/// request header, which services cap at 8 to 16 KiB); sealing adds 33 bytes. A token file past
/// 1 MiB is something else in its place, and reading it whole would only use up memory.
constexpr std::size_t max_token_file_bytes = 1024 * 1024;

/// What a token file that is not a regular file is instead, for its read failure.
std::string not_a_regular_file(mode_t mode)
{
    const char* kind = S_ISFIFO(mode)  ? "a named pipe"
                       : S_ISCHR(mode) ? "a character device"
                       : S_ISBLK(mode) ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "not a regular file";
    return std::string("the token file is ") + kind + ", not a regular file";
}

std::expected<std::string, ReadFault> read_whole_file(const std::string& path)
{
    // O_NONBLOCK: opening a named pipe must not wait for a writer (it changes nothing for a
    // regular file); anything but a regular file is refused before a byte is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(ReadFault{ReadFault::Step::open, errno});
    const auto fail = [fd](ReadFault fault) {
        ::close(fd);
        return std::unexpected(std::move(fault));
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail({ReadFault::Step::read, errno});
    if (S_ISDIR(info.st_mode)) return fail({ReadFault::Step::read, EISDIR});
    if (!S_ISREG(info.st_mode)) return fail({ReadFault::Step::read, 0, not_a_regular_file(info.st_mode)});
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            content.append(buffer, static_cast<std::size_t>(got));
            if (content.size() > max_token_file_bytes) {
                return fail({ReadFault::Step::read, 0, "the token file is larger than 1 MiB"});
            }
            continue;
        }
        if (got == 0) break;
        if (errno == EINTR) continue;
        return fail({ReadFault::Step::read, errno});
    }
    ::close(fd);
    return content;
}

/// The I/O error's description of a failed read.
std::string describe(const ReadFault& fault)
{
    return fault.error != 0 ? os_error_description(fault.error) : fault.description;
}

/// The token text in a file's content: unsealed when protected, else the content itself.
std::expected<std::string, std::string> token_text(std::string content)
{
    if (is_protected(content)) {
        auto text = unprotect_for_user(content);
        if (!text) return std::unexpected("protected token file cannot be read: " + text.error());
        content = std::move(*text);
    }
    if (const auto bad = first_invalid_utf8(content)) {
        return std::unexpected("token file is not valid UTF-8 text (malformed sequence at byte " +
                               std::to_string(*bad) + ")");
    }
    return content;
}

std::expected<void, int> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

/// Flushes the directory entry of a finished rename to disk. Best effort: the token is already in
/// place and readable, so a directory that cannot be synced is no reason to report a failure.
void sync_directory(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

/// The temporary files of a store are "." + the token file's name + ".tmp-" + six characters
/// chosen by mkostemp. A store killed before its rename leaves one behind, sealed token inside.
constexpr std::string_view temporary_infix = ".tmp-";
constexpr std::size_t temporary_suffix_size = 6;

std::string temporary_pattern(const TokenFile& file)
{
    return "." + std::string(file.name) + std::string(temporary_infix) + std::string(temporary_suffix_size, 'X');
}

bool is_temporary_name(std::string_view name)
{
    for (const TokenFile* file : {&access_token_file, &refresh_token_file}) {
        const std::string prefix = "." + std::string(file->name) + std::string(temporary_infix);
        if (!name.starts_with(prefix) || name.size() != prefix.size() + temporary_suffix_size) continue;
        const std::string_view suffix = name.substr(prefix.size());
        const auto alphanumeric = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        };
        if (std::ranges::all_of(suffix, alphanumeric)) return true;
    }
    return false;
}

/// Removes the temporary files that killed stores left in `dir`. A store holds an exclusive lock
/// on its temporary file from creation to rename, so a file whose lock can be taken has no writer
/// left. Only regular files of ours are touched, and links are never followed. Best effort: a
/// leftover that cannot be removed harms nothing but space.
void remove_leftover_temporaries(const std::string& dir)
{
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return;
    const int dir_fd = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        if (!is_temporary_name(entry->d_name)) continue;
        const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;  // a link (ELOOP), or gone meanwhile
        struct stat opened {};
        struct stat named {};
        // The name must still lead to the locked file: a writer may have renamed it meanwhile.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
            ::unlinkat(dir_fd, entry->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(listing);
}

/// Creates the store's temporary file, locked for as long as it is open (see above). If a sweep
/// removed the new file before the lock was taken, another is made.
std::expected<int, int> create_locked_temporary(std::string_view dir, const TokenFile& file, std::string& path)
{
    for (int attempt = 0;; ++attempt) {
        path = join(dir, temporary_pattern(file));
        // mkostemp opens with O_CREAT | O_EXCL and mode 0600.
        const int fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0) return std::unexpected(errno);
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat info {};
        if (attempt == 2 || (::fstat(fd, &info) == 0 && info.st_nlink > 0)) return fd;
        ::close(fd);
    }
}

/// Replaces the file with the protected token through a private temporary file in the same
/// directory, renamed over it once complete: a crash leaves the old token or the new one.
std::expected<void, ServiceError> store_token(std::string_view dir, std::string_view token, const TokenFile& file)
{
    const std::string directory(dir);
    if (auto made = make_directories(directory); !made) {
        return std::unexpected(ServiceError::file(create_directory_failure, os_error_description(made.error())));
    }
    remove_leftover_temporaries(directory);
    const std::string target = join(dir, file.name);
    std::string temporary;
    const auto created = create_locked_temporary(dir, file, temporary);
    if (!created) {
        return std::unexpected(ServiceError::file(file.create_failure, os_error_description(created.error())));
    }
    const int fd = *created;
    // The file stays open, and so locked, until it has been renamed or removed.
    const auto fail_write = [&](std::string description) {
        ::unlink(temporary.c_str());
        ::close(fd);
        return std::unexpected(ServiceError::file(file.write_failure, description));
    };
    // Only text can be read back, so bytes that are not UTF-8 are refused rather than stored.
    if (const auto bad = first_invalid_utf8(token)) {
        return fail_write("the token is not valid UTF-8 text (malformed sequence at byte " + std::to_string(*bad) +
                          ")");
    }
    auto sealed = protect_for_user(token);
    if (!sealed) return fail_write("token cannot be protected: " + sealed.error());
    if (sealed->size() > max_token_file_bytes) {
        return fail_write("the token is too long to be stored (its file would be larger than 1 MiB)");
    }
    if (auto written = write_all(fd, *sealed); !written) return fail_write(os_error_description(written.error()));
    if (::fsync(fd) != 0) return fail_write(os_error_description(errno));
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail_write(os_error_description(errno));
    ::close(fd);  // the content is on disk already (fsync above), so close has nothing left to report
    sync_directory(directory);
    return {};
}

}  // namespace

std::expected<std::string, AccessTokenUnreadable> read_access_token(std::string_view dir)
{
    auto content = read_whole_file(join(dir, access_token_file.name));
    if (!content) {
        if (content.error().step == ReadFault::Step::open) {
            return std::unexpected(AccessTokenUnreadable{AccessTokenUnreadable::Kind::absent, {}});
        }
        return std::unexpected(AccessTokenUnreadable{AccessTokenUnreadable::Kind::failed, describe(content.error())});
    }
    auto text = token_text(std::move(*content));
    if (!text) {
        return std::unexpected(AccessTokenUnreadable{AccessTokenUnreadable::Kind::failed, std::move(text.error())});
    }
    return std::move(*text);
}

std::expected<std::string, std::string> read_refresh_token(std::string_view dir)
{
    auto content = read_whole_file(join(dir, refresh_token_file.name));
    if (!content) return std::unexpected(describe(content.error()));
    return token_text(std::move(*content));
}

std::expected<void, ServiceError> store_access_token(std::string_view dir, std::string_view token)
{
    return store_token(dir, token, access_token_file);
}

std::expected<void, ServiceError> store_refresh_token(std::string_view dir, std::string_view token)
{
    return store_token(dir, token, refresh_token_file);
}

std::expected<void, ServiceError> discard_access_token(std::string_view dir)
{
    // ENOTDIR: the directory is missing or a file, so there is no jwt.txt either; the store that
    // follows reports that.
    if (::unlink(join(dir, access_token_file.name).c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
        return std::unexpected(ServiceError::file(access_token_file.write_failure, os_error_description(errno)));
    }
    return {};
}

std::expected<void, std::string> remove_tokens(std::string_view dir)
{
    if (auto made = make_directories(std::string(dir)); !made) {
        return std::unexpected(os_error_description(made.error()));
    }
    remove_leftover_temporaries(std::string(dir));
    for (const TokenFile* file : {&refresh_token_file, &access_token_file}) {
        if (::unlink(join(dir, file->name).c_str()) != 0) return std::unexpected(os_error_description(errno));
    }
    return {};
}

}  // namespace brisvane::auth
