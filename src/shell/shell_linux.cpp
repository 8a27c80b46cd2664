// The desktop shell on Linux: a GTK 3 window holding a WebKitGTK web view that shows the embedded
// page under the app's own scheme, carries bridge calls to the router and keeps the view on the
// app's origin.
#include "shell/shell.hpp"

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "shell/app_config.hpp"
#include "shell/app_data_dir.hpp"
#include "shell/bridge_endpoint.hpp"
#include "shell/bridge_lane_linux.hpp"
#include "shell/bridge_module_linux.hpp"
#include "shell/bridge_scripts.hpp"
#include "shell/crash_reloads.hpp"
#include "shell/webkit41_linux.hpp"

namespace brisvane::shell {
namespace {

/// Runs a job on the main thread's event loop; callable from any thread.
void run_on_main_thread(std::move_only_function<void()> job)
{
    using Job = std::move_only_function<void()>;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Job*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Job(std::move(job)), [](gpointer data) { delete static_cast<Job*>(data); });
}

/// Everything the window needs while the event loop runs; lives on run()'s stack.
struct App {
    AppContext context;
    CommandHandler handler;
    Facilities facilities;
    bool opener = false;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    CrashReloads crash_reloads{};
    int exit_status = 0;
    BridgeEndpoint bridge{run_on_main_thread};
    /// The bridge's lane to the web process's module, once it has asked for one. Ends before the
    /// bridge, so the replies the bridge drops at the end write nothing.
    std::shared_ptr<Lane> lane{};
};

/// The status the app ends with when its page cannot be kept running.
constexpr int page_lost_status = 101;

/// The environment prepare_web_engine() sets for WebKit's processes, with the value each gets.
struct EngineVariable {
    char const* name;
    char const* value;
    bool only_when_drawing_in_software = false;
};
constexpr EngineVariable engine_variables[] = {
    // The page is a few forms and texts: JavaScriptCore compiles only what runs hundreds of
    // times (the bridge's path, when calls come in numbers), and only with its first compiler.
    // With every compiler at its defaults the web process holds about 10 MiB more; with none, a
    // sequential bridge call takes about a tenth longer (docs/performance.md weighs the three).
    {"JSC_useDFGJIT", "0"},
    {"JSC_useFTLJIT", "0"},
    {"JSC_thresholdForJITAfterWarmUp", "5000"},
    {"JSC_thresholdForJITSoon", "5000"},
    // Drawn in software, frames reach this process through shared memory; the DMA-BUF path would
    // load the GL drivers here for nothing (about 5 MiB).
    // Under automation, drawing is accelerated on demand (see new_settings) and needs that path.
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1", true},
    // Nor does this process need GL for anything else when drawing in software, yet two parts
    // would load Mesa and LLVM into it at start (about 20 MiB): GDK looks for GL visuals when it
    // opens the display, and WebKit opens an EGL display only to learn the DRM device for the
    // web process. Frames in shared memory use no device, so naming any file spares the lookup;
    // the web process draws through its own EGL display, which does not read it.
    {"GDK_GL", "disable", true},
    {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null", true},
};
/// Which of engine_variables prepare_web_engine() set (rather than found set); written before any
/// other thread starts, read only after.
std::array<bool, std::size(engine_variables)> engine_variables_set_here{};

std::expected<void, std::string> open_with_desktop(std::string const& address)
{
    // What the desktop starts for the address (a browser, a mail client) is no part of this app:
    // it gets the environment without the web engine settings made for our own page.
    GAppLaunchContext* launch = g_app_launch_context_new();
    for (std::size_t i = 0; i < std::size(engine_variables); ++i) {
        if (engine_variables_set_here[i]) g_app_launch_context_unsetenv(launch, engine_variables[i].name);
    }
    GError* error = nullptr;
    bool const launched = g_app_info_launch_default_for_uri(address.c_str(), launch, &error);
    g_object_unref(launch);
    if (!launched) {
        std::string text = "The address \"" + address + "\" could not be opened: " + error->message;
        g_error_free(error);
        return std::unexpected(text);
    }
    return {};
}

// --- the embedded page ----------------------------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer data)
{
    auto const& app = *static_cast<App const*>(data);
    auto fail = [request](char const* why) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    };
    // Only brisvane://localhost/ is the app's origin; other hosts of the scheme serve nothing.
    if (!is_app_origin_address(webkit_uri_scheme_request_get_uri(request))) {
        return fail("not part of the application's origin");
    }
    auto const* asset = app.context.assets.resolve(webkit_uri_scheme_request_get_path(request));
    if (!asset) return fail("no such asset");
    auto content = decompress(*asset);
    if (!content) return fail(content.error().c_str());

    auto* owned = new std::string(std::move(*content));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
    std::string type{asset->content_type};
    if (type.starts_with("text/")) type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    // The page's own fetches see only the headers set here, not the content type above.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    soup_message_headers_replace(headers, "Content-Length", std::to_string(g_bytes_get_size(bytes)).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// --- the bridge -----------------------------------------------------------------------------

/// Whether the view shows the app's origin now: the module gives only our origin's top document a
/// way here, and a message carries no frame, so the shell checks again on its side.
bool shows_app_origin(App const& app)
{
    char const* uri = webkit_web_view_get_uri(app.view);
    return uri && is_app_origin_address(uri);
}

/// Takes one relay message, from a user message or from the lane, with its reply.
void receive_calls(App& app, std::string_view text, ReplyHandle reply)
{
    Caller const caller{.window_label = app.context.window.label,
                        .origin = shows_app_origin(app) ? app_origin : "(other)"};
    app.bridge.receive(text, std::move(reply), [&](std::string_view name, nlohmann::json arguments, Reply answer) {
        route_call(caller, name, std::move(arguments), app.handler, app.facilities, std::move(answer));
    });
}

/// The reply to a message that came by the lane: goes back on the lane with the message's number;
/// dropped uncalled, it goes back empty, as WebKit answers a dropped user message.
class LaneReply {
public:
    LaneReply(std::weak_ptr<Lane> lane, std::uint32_t number) : m_lane(std::move(lane)), m_number(number) { }
    LaneReply(LaneReply&& other) noexcept : m_lane(std::exchange(other.m_lane, {})), m_number(other.m_number) { }
    LaneReply& operator=(LaneReply&&) = delete;
    ~LaneReply() { (*this)({}); }

    void operator()(std::string const& text)
    {
        if (auto lane = std::exchange(m_lane, {}).lock()) lane->send(m_number, bridge_utf8(text));
    }

private:
    std::weak_ptr<Lane> m_lane;
    std::uint32_t m_number;
};

/// Hands the module a new lane, in place of any before it (the web process it went to has been
/// replaced, or the page asks again): only while the view shows the app's origin.
void open_lane(App& app, WebKitUserMessage* request)
{
    int ends[2];
    if (!shows_app_origin(app) || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        webkit41::refuse_lane(request);
        return;
    }
    if (app.lane) app.lane->close();
    app.lane = Lane::open(
        ends[0],
        [&app](Lane& lane, std::uint32_t number, std::string text) {
            receive_calls(app, text, LaneReply{lane.weak_from_this(), number});
        },
        [&app](Lane& lane) {
            if (app.lane.get() == &lane) app.lane.reset();
        });
    webkit41::hand_over_lane(request, ends[1]);
}

gboolean on_bridge_message(WebKitWebView*, WebKitUserMessage* message, gpointer data)
{
    auto& app = *static_cast<App*>(data);
    std::string_view const name{webkit_user_message_get_name(message)};
    if (name == bridge_lane_message_name) {
        open_lane(app, message);
        return TRUE;
    }
    if (name != bridge_message_name) return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    auto reply = webkit41::hold_reply(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
        reply(malformed_bridge_call_text);
        return TRUE;
    }
    receive_calls(app, g_variant_get_string(parameters, nullptr), std::move(reply));
    return TRUE;
}

// --- staying on the app's origin ------------------------------------------------------------

bool stays_in_frame(std::string_view uri)
{
    return uri == "about:blank" || uri == "about:srcdoc";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto& app = *static_cast<App*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string const uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool const new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!new_window && (is_app_origin_address(uri) || stays_in_frame(uri))) return FALSE;

    // Leaving the origin, or asking for a second window: never in this view. A link the user
    // followed goes to the desktop when the opener may open it; anything else is dropped.
    bool const followed = new_window
                          || webkit_navigation_action_get_navigation_type(action)
                                 == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (app.opener && followed && !is_app_origin_address(uri) && in_opener_scope(uri)) {
        (void)app.facilities.open_address(uri);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// --- a web process that ends abnormally ----------------------------------------------------

/// A crashed web process leaves the view blank: reload the page (its route is in the address, so
/// the student stays on the same screen), unless it keeps crashing, which no reload will mend.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto& app = *static_cast<App*>(data);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // asked for, not a fault
    if (app.crash_reloads.on_abnormal_end(CrashReloads::Clock::now()) == CrashReloads::Verdict::reload) {
        webkit_web_view_reload(view);
        return;
    }
    std::fputs(CrashReloads::giving_up_line(
                   reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed")
                   .c_str(),
               stderr);
    std::fflush(stderr);
    app.exit_status = page_lost_status;
    // Not from inside WebKit's own signal: closing the view there leaves the event loop running.
    g_idle_add(
        [](gpointer window) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(window));
            return G_SOURCE_REMOVE;
        },
        app.window);
}

// --- automation (tests only) ----------------------------------------------------------------

WebKitWebView* on_automation_wants_view(WebKitAutomationSession*, gpointer data)
{
    return static_cast<App*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
{
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string{product_name}.c_str());
    webkit_application_info_set_version(info, identity::version_major, identity::version_minor,
                                        identity::version_patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_wants_view), data);
}

// --- assembling the window ------------------------------------------------------------------

WebKitUserContentManager* new_content_manager()
{
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    std::string const allowed_origin = std::string{app_origin} + "/*";
    char const* allow_list[] = {allowed_origin.c_str(), nullptr};
    // The relay first: it takes the bridge module's function off the window before anything else runs.
    for (char const* script : {bridge_relay_script, page_bridge_script}) {
        WebKitUserScript* added = webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list,
                                                         nullptr);
        webkit_user_content_manager_add_script(manager, added);
        webkit_user_script_unref(added);
    }
    return manager;
}

WebKitSettings* new_settings(WindowConfig const& window, Automation automation)
{
    // Suited to a small form-based page: software drawing (measured: the web process's PSS falls
    // from about 156 to 92 MiB, with no visible change to a page of forms and text), no
    // back-forward cache, none of the media and graphics engines the page never uses.
    // Under automation only, drawing is accelerated on demand: WebKitGTK 2.50's WebDriver
    // screenshot waits for a composited frame that software drawing never delivers. This can go
    // once WebDriver's screenshot takes a frame drawn in software.
    auto const drawing = automation == Automation::allowed ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND
                                                           : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    return webkit_settings_new_with_settings(
        "enable-developer-extras", offers_developer_tools(window, this_build(), automation),
        "hardware-acceleration-policy", drawing, "enable-page-cache", FALSE, "enable-webgl", FALSE, "enable-webaudio",
        FALSE, "enable-media", FALSE, "enable-mediasource", FALSE, "enable-media-stream", FALSE, "enable-webrtc", FALSE,
        "enable-dns-prefetching", FALSE, "enable-back-forward-navigation-gestures", FALSE,
        "javascript-can-open-windows-automatically", FALSE, nullptr);
}

void set_window_icon(GtkWidget* window, std::span<const std::uint8_t> rgba)
{
    if (rgba.empty()) return;
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, window_icon_side,
                                               window_icon_side, window_icon_side * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
}

/// Probes the sandbox on a thread of its own, so that bubblewrap's trial run overlaps GTK's
/// start; on the calling thread when no thread can be started.
class SandboxProbeInBackground {
public:
    SandboxProbeInBackground()
    {
        try {
            m_thread = std::jthread([this] { m_result = webkit41::probe_sandbox(); });
        } catch (std::system_error const&) {
            m_result = webkit41::probe_sandbox();
        }
    }
    webkit41::SandboxProbe result() &&
    {
        if (m_thread.joinable()) m_thread.join();
        return std::move(m_result);
    }

private:
    webkit41::SandboxProbe m_result{};
    std::jthread m_thread;
};

}  // namespace

void prepare_web_engine(Automation automation)
{
    // A value already in the environment is kept.
    for (std::size_t i = 0; i < std::size(engine_variables); ++i) {
        auto const& variable = engine_variables[i];
        if (variable.only_when_drawing_in_software && automation == Automation::allowed) continue;
        if (g_getenv(variable.name) != nullptr) continue;
        engine_variables_set_here[i] = g_setenv(variable.name, variable.value, TRUE);
    }
}

std::expected<int, std::string> AppBuilder::run(AppContext context) &&
{
    SandboxProbeInBackground sandbox_probe;
    // The window class and Wayland app id match the desktop entry, so the desktop pairs the
    // window with its launcher and icon.
    g_set_prgname(std::string(app_identifier).c_str());
    gdk_set_program_class(std::string(app_identifier).c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(
            std::string{"GtkInitError(\"cannot open the display: is DISPLAY or WAYLAND_DISPLAY set?\")"});
    }
    App app{.context = std::move(context),
            .handler = std::move(m_handler),
            .facilities = {.app_data_dir = [] { return app_data_dir(); },
                           .open_address = m_has_opener ? open_with_desktop
                                                        : [](std::string const&) -> std::expected<void, std::string> {
                               return std::unexpected(std::string{"The opener facility is not installed."});
                           }},
            .opener = m_has_opener && m_opener.link_clicks == OpenerPlugin::LinkClicks::handed_to_opener};

    auto const sandbox = std::move(sandbox_probe).result();
    if (!sandbox.usable) {
        std::fprintf(stderr, "brisvane: the web page runs without WebKit's sandbox: %s\n", sandbox.reason.c_str());
    }
    WebKitWebContext* web_context = webkit41::new_web_context(sandbox, m_automation);
    if (auto loaded = webkit41::load_bridge_module(web_context); !loaded) {
        g_object_unref(web_context);
        return std::unexpected(std::move(loaded).error());
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    std::string const scheme{app_scheme};
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_asset, &app, nullptr);
    if (m_automation == Automation::allowed) {
        g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), &app);
    }

    WebKitUserContentManager* manager = new_content_manager();
    WebKitSettings* settings = new_settings(app.context.window, m_automation);
    app.view = webkit41::new_web_view(web_context, manager, settings, m_automation);
    g_object_unref(settings);
    g_object_unref(manager);
    g_signal_connect(app.view, "user-message-received", G_CALLBACK(on_bridge_message), &app);
    g_signal_connect(app.view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
    g_signal_connect(app.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &app);

    app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    std::string const title{app.context.window.title};
    gtk_window_set_title(GTK_WINDOW(app.window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(app.window), app.context.window.inner_width,
                                app.context.window.inner_height);
    set_window_icon(app.window, app.context.window_icon);
    gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));
    g_signal_connect(app.view, "close",
                     G_CALLBACK(+[](WebKitWebView*, GtkWidget* window) { gtk_widget_destroy(window); }), app.window);
    g_signal_connect(app.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    webkit_web_view_load_uri(app.view, std::string{app_start_address}.c_str());
    gtk_widget_show_all(app.window);
    gtk_widget_grab_focus(GTK_WIDGET(app.view));
    gtk_main();
    g_object_unref(web_context);
    return app.exit_status;
}

}  // namespace brisvane::shell
