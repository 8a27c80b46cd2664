// The few calls whose form is particular to WebKitGTK 4.1 (GTK 3), kept together so a move to
// another WebKitGTK API version touches only this file and its source.
#pragma once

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

/// Registers the bridge's reply-capable message handler, reachable only from the bridge's
/// isolated script world.
[[nodiscard]] bool register_bridge_handler(WebKitUserContentManager* manager);

/// Keeps a message's reply for later: answers the message with the text it is called with (the
/// relay reads it from the rejection WebKit makes of it), or (dropped uncalled) lets WebKit answer
/// it with undefined. Safe however long the answer takes. Owner thread only.
[[nodiscard]] ReplyHandle hold_reply(WebKitScriptMessageReply* reply);

/// The main web view; it must be marked as automation-controlled to be handed to a driver.
[[nodiscard]] WebKitWebView* new_web_view(WebKitWebContext* context, WebKitUserContentManager* manager,
                                          WebKitSettings* settings, Automation automation);

}  // namespace brisvane::shell::webkit41
