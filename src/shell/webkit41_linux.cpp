// WebKitGTK 4.1 specifics: sandbox, web context, the bridge's module and messages, web view creation.
#include "shell/webkit41_linux.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include <gio/gunixfdlist.h>

#include "shell/app_config.hpp"
#include "shell/bridge_module_linux.hpp"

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

std::expected<void, std::string> load_bridge_module(WebKitWebContext* context)
{
    // Installed as <prefix>/bin/brisvane and <prefix>/BRISVANE_BRIDGE_MODULE_DIR; the build tree
    // has the same layout.
    std::error_code error;
    auto const program = std::filesystem::read_symlink("/proc/self/exe", error);
    auto const folder = program.parent_path().parent_path() / BRISVANE_BRIDGE_MODULE_DIR;
    auto const module = folder / BRISVANE_BRIDGE_MODULE_FILE;
    if (error || !std::filesystem::is_regular_file(module, error)) {
        return std::unexpected("BridgeError(\"the command bridge's module " + module.string() + " is missing\")");
    }
    webkit_web_context_set_web_extensions_directory(context, folder.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new_string(std::string{app_origin}.c_str()));
    return {};
}

ReplyHandle hold_reply(WebKitUserMessage* message)
{
    struct Held {
        WebKitUserMessage* message;
        explicit Held(WebKitUserMessage* message) : message(WEBKIT_USER_MESSAGE(g_object_ref(message))) { }
        Held(Held&& other) noexcept : message(std::exchange(other.message, nullptr)) { }
        ~Held()
        {
            if (message) g_object_unref(message);
        }
        void operator()(std::string const& text)
        {
            webkit_user_message_send_reply(message, webkit_user_message_new(bridge_message_name, bridge_text(text)));
        }
    };
    return Held{message};
}

void hand_over_lane(WebKitUserMessage* request, int fd)
{
    GUnixFDList* descriptors = g_unix_fd_list_new_from_array(&fd, 1);  // takes fd
    webkit_user_message_send_reply(
        request, webkit_user_message_new_with_fd_list(bridge_lane_message_name, nullptr, descriptors));
    g_object_unref(descriptors);
}

void refuse_lane(WebKitUserMessage* request)
{
    webkit_user_message_send_reply(request, webkit_user_message_new(bridge_lane_message_name, nullptr));
}

WebKitWebView* new_web_view(WebKitWebContext* context, WebKitUserContentManager* manager, WebKitSettings* settings,
                            Automation automation)
{
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager,
                                        "settings", settings, "is-controlled-by-automation",
                                        automation == Automation::allowed, nullptr));
}

}  // namespace brisvane::shell::webkit41
