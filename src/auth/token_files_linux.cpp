// The token files' operations on Linux: private modes, O_CLOEXEC, mkostemp, fsync and rename.
#include "auth/token_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "auth/protect.hpp"

namespace brisvane::auth {

const PathRules native_path_rules{"/", '/'};

namespace {

/// Directories the store creates are the user's alone, like the files inside them.
constexpr mode_t private_directory_mode = 0700;

bool is_directory(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

/// An existing non-directory is EEXIST; mkdir refused where the directory exists (a read-only
/// mount) is no failure.
std::expected<void, int> make_directories_errno(const std::string& dir)
{
    if (dir.empty()) return std::unexpected(ENOENT);
    if (::mkdir(dir.c_str(), private_directory_mode) == 0) return {};
    const int error = errno;
    if (is_directory(dir)) return {};
    if (error != ENOENT) return std::unexpected(error);
    const std::string parent = parent_path(dir);
    if (parent.empty()) return std::unexpected(error);
    if (auto made = make_directories_errno(parent); !made) return made;
    if (::mkdir(dir.c_str(), private_directory_mode) == 0) return {};
    const int retry_error = errno;
    if (is_directory(dir)) return {};  // made meanwhile by another process
    return std::unexpected(retry_error);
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

}  // namespace

std::expected<std::string, ReadFault> read_whole_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(ReadFault{ReadFault::Step::open, os_error_description(errno)});
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            content.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) break;
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd);
        return std::unexpected(ReadFault{ReadFault::Step::read, os_error_description(error)});
    }
    ::close(fd);
    return content;
}

std::expected<void, std::string> make_directories(const std::string& dir)
{
    if (auto made = make_directories_errno(dir); !made) return std::unexpected(os_error_description(made.error()));
    return {};
}

std::expected<void, WriteFault> replace_file(const std::string& dir, std::string_view name, std::string_view bytes)
{
    const std::string target = join_path(dir, name);
    std::string temporary = join_path(dir, "." + std::string(name) + ".tmp-XXXXXX");
    // mkostemp opens with O_CREAT | O_EXCL and mode 0600.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(WriteFault{WriteFault::Step::create, os_error_description(errno)});
    const auto fail = [&](int error) {
        ::unlink(temporary.c_str());
        return std::unexpected(WriteFault{WriteFault::Step::write, os_error_description(error)});
    };
    if (auto written = write_all(fd, bytes); !written) {
        ::close(fd);
        return fail(written.error());
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(error);
    }
    if (::close(fd) != 0) return fail(errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
    sync_directory(dir);
    return {};
}

std::expected<void, std::string> remove_file(const std::string& path)
{
    if (::unlink(path.c_str()) != 0) return std::unexpected(os_error_description(errno));
    return {};
}

}  // namespace brisvane::auth
