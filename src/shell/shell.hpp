// The desktop shell's seam: an application builder that takes the opener facility and the one
// command handler, then runs the window and its event loop. One implementation per platform.
#pragma once

#include <expected>
#include <string>

#include "shell/app_context.hpp"
#include "shell/command_router.hpp"

namespace brisvane::shell {

/// The opener facility's options; its defaults install the link-click script in every page.
struct OpenerPlugin {
    enum class LinkClicks { handed_to_opener, left_to_page };
    LinkClicks link_clicks = LinkClicks::handed_to_opener;

    [[nodiscard]] static OpenerPlugin with_defaults() { return {}; }
};

/// Whether a WebDriver session may take over the window (tests only; off by default).
enum class Automation { off, allowed };

/// What this executable was built as: a debug build, or a release build for students.
enum class BuildKind { release, debug };
[[nodiscard]] BuildKind this_build();

/// Whether the window offers the web developer tools (the inspector and its context-menu entry).
/// The window's configuration switches them on; a release build honours that only under
/// automation, so a student cannot read a question's expected answer out of the page.
[[nodiscard]] bool offers_developer_tools(WindowConfig const& window, BuildKind build, Automation automation);

/// Process-wide settings of the web engine: the environment its processes read when they start.
/// Call before any other thread of the process starts (it writes the environment).
void prepare_web_engine(Automation automation);

class AppBuilder {
public:
    AppBuilder& plugin(OpenerPlugin opener);
    AppBuilder& command_handler(CommandHandler handler);
    AppBuilder& automation(Automation automation);

    /// Builds the application, opens the window and runs the event loop on this thread until the
    /// window closes; answers the exit status, or the reason the application could not be built
    /// (before any window opens).
    [[nodiscard]] std::expected<int, std::string> run(AppContext context) &&;

private:
    OpenerPlugin m_opener;
    bool m_has_opener = false;
    CommandHandler m_handler = [](std::string_view, nlohmann::json, Reply) { return Dispatch::not_handled; };
    Automation m_automation = Automation::off;
};

}  // namespace brisvane::shell
