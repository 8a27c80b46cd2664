// The one form of an operating-system error text, whichever system worded the message.
#include <gtest/gtest.h>

#include <cerrno>

#include "runtime/os_error.hpp"

namespace brisvane {
namespace {

TEST(OsError, TheSystemsTextWithoutItsEndingThenTheCode)
{
    struct Case {
        std::string_view message;
        long code;
        std::string_view text;
    };
    for (auto const& c : std::initializer_list<Case>{
             {"No such file or directory", 2, "No such file or directory (os error 2)"},
             // Windows ends its messages with a full stop and a line end.
             {"Access is denied.\r\n", 5, "Access is denied (os error 5)"},
             {"The specified module could not be found. \r\n", 126,
              "The specified module could not be found (os error 126)"},
             {"", 7, " (os error 7)"},
             {".\r\n", 8, " (os error 8)"},
         })
        EXPECT_EQ(describe_os_error(c.message, c.code), c.text) << c.message;
    EXPECT_EQ(os_error_description(ENOENT), "No such file or directory (os error " + std::to_string(ENOENT) + ")");
}

}  // namespace
}  // namespace brisvane
