// The shared file steps on Linux.
#include "runtime/files_linux.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brisvane {
namespace {

constexpr mode_t private_directory_mode = 0700;

bool is_directory(std::string const& path)
{
    struct stat info { };
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::expected<void, int> make_private_directories(std::string const& dir)
{
    if (dir.empty()) return std::unexpected(ENOENT);
    if (::mkdir(dir.c_str(), private_directory_mode) == 0) return {};
    int error = errno;
    if (is_directory(dir)) return {};
    if (error != ENOENT) return std::unexpected(error);
    // A parent is missing: make each one from the top down. A parent that exists as a file is
    // passed over here; the next step below it then fails with ENOTDIR.
    for (auto slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
        std::string const parent = dir.substr(0, slash);
        if (::mkdir(parent.c_str(), private_directory_mode) == 0 || errno == EEXIST) continue;
        error = errno;
        if (!is_directory(parent)) return std::unexpected(error);
    }
    if (::mkdir(dir.c_str(), private_directory_mode) == 0) return {};
    error = errno;
    if (is_directory(dir)) return {};  // made meanwhile by another process
    return std::unexpected(error);
}

std::expected<void, int> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t const put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

std::expected<std::string, ReadStop> read_to_end(int fd, std::size_t max_bytes)
{
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t const got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            content.append(buffer, static_cast<std::size_t>(got));
            if (content.size() > max_bytes) return std::unexpected(ReadStop{});
            continue;
        }
        if (got == 0) return content;
        if (errno == EINTR) continue;
        return std::unexpected(ReadStop{errno});
    }
}

}  // namespace brisvane
