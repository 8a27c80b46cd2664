// Standard input on Linux: read(2) on descriptor 0 to its end.
#include "standard_input.hpp"

#include <unistd.h>

#include "runtime/files_linux.hpp"
#include "runtime/os_error.hpp"

namespace brisvane::cli {

// Refuses a terminal before any read could wait on it, then hands descriptor 0 to read_to_end with
// the size limit and turns either kind of failure into a message for the user.
std::expected<std::string, std::string> read_standard_input()
{
    if (::isatty(STDIN_FILENO))
        return std::unexpected("standard input is a terminal: pipe the JSON object in, e.g. from a file");
    auto bytes = read_to_end(STDIN_FILENO, max_standard_input_bytes);
    if (bytes) return std::move(*bytes);
    // Told apart first because this refusal has its own text, without a system error description.
    if (bytes.error().too_large()) return std::unexpected("the arguments on standard input are larger than 64 KiB");
    return std::unexpected("standard input cannot be read: " + os_error_description(bytes.error().error));
}

}  // namespace brisvane::cli
