// Standard input on Linux: read(2) on descriptor 0 to its end.
#include "standard_input.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brisvane::cli {

std::expected<std::string, std::string> read_standard_input()
{
    if (::isatty(STDIN_FILENO))
        return std::unexpected("standard input is a terminal: pipe the JSON object in, e.g. from a file");
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t const got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got > 0) {
            bytes.append(buffer, static_cast<std::size_t>(got));
            if (bytes.size() > max_standard_input_bytes)
                return std::unexpected("the arguments on standard input are larger than 64 KiB");
            continue;
        }
        if (got == 0)
            return bytes;
        if (errno == EINTR)
            continue;
        return std::unexpected(std::string("standard input cannot be read: ") + std::strerror(errno));
    }
}

}  // namespace brisvane::cli
