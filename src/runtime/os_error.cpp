// Error numbers in the one form the failures show them.
#include "runtime/os_error.hpp"

#include <system_error>

namespace brisvane {

std::string describe_os_error(std::string_view message, long code)
{
    auto const end = message.find_last_not_of(" .\r\n");
    message = end == std::string_view::npos ? std::string_view() : message.substr(0, end + 1);
    return std::string(message) + " (os error " + std::to_string(code) + ")";
}

std::string os_error_description(int error_number)
{
    return describe_os_error(std::generic_category().message(error_number), error_number);
}

}  // namespace brisvane
