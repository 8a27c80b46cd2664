// Creates the key file under a temporary name and links it into place, so readers never see half a key.
#include "security/key_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace practice {

namespace {

std::string errno_text(std::string const& what)
{
    return what + ": " + std::strerror(errno);
}

std::expected<void, std::string> write_private_file(std::filesystem::path const& path, std::string const& text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_text("cannot create " + path.string()));
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto error = errno_text("cannot write " + path.string());
            ::close(fd);
            return std::unexpected(error);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) return std::unexpected(errno_text("cannot write " + path.string()));
    return {};
}

std::expected<std::string, std::string> read_key(std::filesystem::path const& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(errno_text("cannot read " + path.string()));
    // The key is a secret: keep it readable by the owner only even if someone loosened it.
    if ((info.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0600) != 0)
        return std::unexpected(errno_text("cannot restrict " + path.string()));
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) return std::unexpected("cannot read " + path.string());
    return text.str();
}

}  // namespace

std::expected<std::string, std::string> load_or_create_key_file(
    std::filesystem::path const& path, std::function<std::expected<std::string, std::string>()> const& generate)
{
    if (::access(path.c_str(), F_OK) == 0) return read_key(path);
    auto pem = generate();
    if (!pem) return std::unexpected(pem.error());
    auto temporary = path;
    temporary += ".new-" + std::to_string(::getpid());
    std::filesystem::remove(temporary);
    if (auto written = write_private_file(temporary, *pem); !written) return std::unexpected(written.error());
    // link() fails with EEXIST if another process won the race; its key is the one to use.
    int linked = ::link(temporary.c_str(), path.c_str());
    int link_errno = errno;
    std::filesystem::remove(temporary);
    if (linked != 0 && link_errno != EEXIST) {
        errno = link_errno;
        return std::unexpected(errno_text("cannot create " + path.string()));
    }
    return read_key(path);
}

}  // namespace practice
