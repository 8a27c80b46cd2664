// The token files' lock on Linux: flock on the app-data directory. Each take opens the directory
// anew, so two threads of one process exclude each other as two processes do (flock belongs to the
// open file, not to the process). Closing the descriptor, or the holder's death, releases it.
#include "auth/token_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "runtime/os_error.hpp"

namespace brisvane::auth {

std::expected<TokenFilesLock, std::string> TokenFilesLock::take(std::string const& dir)
{
    int const fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_description(errno));
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int const error = errno;
        ::close(fd);
        return std::unexpected(os_error_description(error));
    }
    return TokenFilesLock(fd);
}

TokenFilesLock::TokenFilesLock(TokenFilesLock&& other) noexcept : m_handle(std::exchange(other.m_handle, released)) { }

TokenFilesLock::~TokenFilesLock()
{
    if (m_handle != released) ::close(static_cast<int>(m_handle));
}

}  // namespace brisvane::auth
