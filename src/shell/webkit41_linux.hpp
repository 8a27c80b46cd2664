// The few calls whose form is particular to WebKitGTK 4.1 (GTK 3), kept together so a move to
// another WebKitGTK API version touches only this file and its source.
#pragma once

#include <expected>
#include <string>

#include <webkit2/webkit2.h>

#include "shell/bridge_endpoint.hpp"
#include "shell/shell.hpp"

namespace brisvane::shell::webkit41 {

/// Whether WebKit's web-process sandbox can run here, and if not, why.
struct SandboxProbe {
    bool usable;
    std::string reason;
};

/// Checks for bubblewrap and xdg-dbus-proxy and that bubblewrap can make its namespaces.
[[nodiscard]] SandboxProbe probe_sandbox();

/// An ephemeral web context (no website data on disk) with the sandbox as probed, automation as
/// asked, and a small-page cache model.
[[nodiscard]] WebKitWebContext* new_web_context(SandboxProbe const& sandbox, Automation automation);

/// Has every web process of the context load the bridge's module (bridge_module_linux.cpp) from
/// the folder installed beside this program, which must hold it. Before the first web process.
[[nodiscard]] std::expected<void, std::string> load_bridge_module(WebKitWebContext* context);

/// Keeps a bridge message for later: replies to it with the text it is called with, or (dropped
/// uncalled) lets WebKit drop the reply, which the page's transport sees as empty text. Owner
/// thread only.
[[nodiscard]] ReplyHandle hold_reply(WebKitUserMessage* message);

/// Answers the module's request for the bridge's lane with the socket end `fd`, which it takes.
void hand_over_lane(WebKitUserMessage* request, int fd);
/// Answers the module's request for the lane without one.
void refuse_lane(WebKitUserMessage* request);

/// The main web view; it must be marked as automation-controlled to be handed to a driver.
[[nodiscard]] WebKitWebView* new_web_view(WebKitWebContext* context, WebKitUserContentManager* manager,
                                          WebKitSettings* settings, Automation automation);

}  // namespace brisvane::shell::webkit41
