// The platform-independent part of the application builder: collecting what run() will use.
#include "shell/shell.hpp"

#include <utility>

namespace brisvane::shell {

// Stores each setting in a member and returns the builder, so calls can be chained and a repeated
// call replaces the earlier value. The free functions decide whether developer tools are offered.
AppBuilder& AppBuilder::plugin(OpenerPlugin opener)
{
    m_opener = opener;
    m_has_opener = true;
    return *this;
}

AppBuilder& AppBuilder::command_handler(CommandHandler handler)
{
    m_handler = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::automation(Automation automation)
{
    m_automation = automation;
    return *this;
}

BuildKind this_build()
{
#ifdef NDEBUG
    return BuildKind::release;
#else
    return BuildKind::debug;
#endif
}

bool offers_developer_tools(WindowConfig const& window, BuildKind build, Automation automation)
{
    // The window's flag is required in both builds; a release build needs automation allowed as
    // well.
    return window.developer_tools && (build == BuildKind::debug || automation == Automation::allowed);
}

}  // namespace brisvane::shell
