// WebKitGTK 4.1 specifics: sandbox, web context, reply-capable handler, web view creation.
#include "shell/webkit41_linux.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "shell/bridge_scripts.hpp"

namespace brisvane::shell::webkit41 {

SandboxProbe probe_sandbox()
{
    // WebKit runs these two from fixed paths chosen when it was built.
    for (char const* tool : {"/usr/bin/bwrap", "/usr/bin/xdg-dbus-proxy"}) {
        if (access(tool, X_OK) != 0) {
            return {false, std::string{tool}
                               + " is missing (Debian packages bubblewrap and "
                                 "xdg-dbus-proxy)"};
        }
    }
    // bubblewrap needs user namespaces (or root); a container may forbid both. Ask for the
    // namespaces WebKit's web processes get.
    char const* argv[] = {"/usr/bin/bwrap",
                          "--unshare-user-try",
                          "--unshare-pid",
                          "--unshare-ipc",
                          "--unshare-uts",
                          "--unshare-net",
                          "--unshare-cgroup-try",
                          "--ro-bind",
                          "/",
                          "/",
                          "/bin/true",
                          nullptr};
    gint status = 0;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, nullptr,
                      nullptr, &status, &error)) {
        std::string reason = error->message;
        g_error_free(error);
        return {false, "bubblewrap could not be started: " + reason};
    }
    if (!g_spawn_check_wait_status(status, nullptr)) {
        return {false, "bubblewrap cannot create its namespaces here (are user namespaces "
                       "disabled?)"};
    }
    return {true, {}};
}

WebKitWebContext* new_web_context(SandboxProbe const& sandbox, Automation automation)
{
    // Ephemeral: the page keeps nothing between runs, so WebKit writes none of its own files
    // (HSTS store, local storage, media keys) into the app-data directory beside the tokens, nor
    // a disk cache into the cache directory.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    // Must be set before the first web process starts.
    webkit_web_context_set_sandbox_enabled(context, sandbox.usable);
    // The page is a few small embedded files: no memory or back-forward cache is worth keeping.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_set_automation_allowed(context, automation == Automation::allowed);
    return context;
}

bool register_bridge_handler(WebKitUserContentManager* manager)
{
    return webkit_user_content_manager_register_script_message_handler_with_reply(manager, bridge_handler_name,
                                                                                  bridge_world_name);
}

ReplyHandle hold_reply(WebKitScriptMessageReply* reply)
{
    // The text goes back as the reply's error message, which WebKit carries as plain text. A
    // reply value would have to be a JSCValue of WebKit's shared JavaScript context as it is when
    // the reply is sent, and WebKit replaces that context after ten idle seconds: a value made in
    // the context kept from the message, for an answer that took longer, belonged to a context
    // WebKit had already let go, and broke the app's process. The shell makes no JavaScript value
    // of its own and keeps no context.
    struct Held {
        WebKitScriptMessageReply* reply;
        explicit Held(WebKitScriptMessageReply* reply) : reply(webkit_script_message_reply_ref(reply)) { }
        Held(Held&& other) noexcept : reply(std::exchange(other.reply, nullptr)) { }
        ~Held()
        {
            if (reply) webkit_script_message_reply_unref(reply);
        }
        void operator()(std::string const& text)
        {
            webkit_script_message_reply_return_error_message(reply, text.c_str());
        }
    };
    return Held{reply};
}

WebKitWebView* new_web_view(WebKitWebContext* context, WebKitUserContentManager* manager, WebKitSettings* settings,
                            Automation automation)
{
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager,
                                        "settings", settings, "is-controlled-by-automation",
                                        automation == Automation::allowed, nullptr));
}

}  // namespace brisvane::shell::webkit41
