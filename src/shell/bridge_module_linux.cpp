// The web process's half of the command bridge, a library WebKit loads into every web process of
// the app (the directory the shell names with webkit_web_context_set_web_extensions_directory).
// In the top document of the app's own origin alone it defines the function the relay
// (bridge_relay_linux.cpp) posts with: the text goes to the shell and the shell's reply comes back
// to the given function as text. No other frame or page gets a way to the shell. The first such
// document asks the shell for the lane (bridge_lane_linux.hpp), a socket the messages then take;
// until it is given, and if it ends, they go as WebKit user messages. It links nothing of the app:
// only WebKit's web-process API, GLib, and the lane.
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "shell/bridge_lane_linux.hpp"
#include "shell/bridge_module_linux.hpp"

namespace {

using brisvane::shell::Lane;

/// The app's origin with its closing slash ("brisvane://localhost/"), from the shell.
gchar* app_origin_root = nullptr;

/// The lane once the shell has given it, the messages sent on it still waiting for their
/// replies (each holds its done function), and whether it has been asked for.
/// Never destroyed: the process's end must not tear down a main loop source.
std::shared_ptr<Lane>& lane = *new std::shared_ptr<Lane>;
std::unordered_map<std::uint32_t, JSCValue*>& waiting = *new std::unordered_map<std::uint32_t, JSCValue*>;
std::uint32_t last_number = 0;
bool lane_asked = false;

/// Hands a reply's text to its done function, and lets go of the function.
void answer(JSCValue* done, char const* text)
{
    if (JSCValue* returned = jsc_value_function_call(done, G_TYPE_STRING, text, G_TYPE_NONE)) g_object_unref(returned);
    g_object_unref(done);
}

void on_reply(GObject* page, GAsyncResult* result, gpointer done)
{
    // A reply the shell dropped, or one lost with the page, hands back empty text.
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, nullptr);
    char const* text = "";
    if (reply) {
        GVariant* parameters = webkit_user_message_get_parameters(reply);
        if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
            text = g_variant_get_string(parameters, nullptr);
        }
    }
    answer(static_cast<JSCValue*>(done), text);
    if (reply) g_object_unref(reply);
}

void on_lane_frame(Lane&, std::uint32_t number, std::string text)
{
    auto const found = waiting.find(number);
    if (found == waiting.end()) return;
    JSCValue* done = found->second;
    waiting.erase(found);
    answer(done, text.c_str());
}

void on_lane_closed(Lane&)
{
    // The messages still waiting lost their replies with the lane: they get empty text, as a
    // dropped reply does. What is posted from now on goes as user messages.
    auto const lost = std::exchange(waiting, {});
    lane.reset();
    lane_asked = false;
    for (auto const& [number, done] : lost)
        answer(done, "");
}

void on_lane_given(GObject* page, GAsyncResult* result, gpointer)
{
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, nullptr);
    GUnixFDList* descriptors = reply ? webkit_user_message_get_fd_list(reply) : nullptr;
    if (descriptors && g_unix_fd_list_get_length(descriptors) == 1) {
        int const fd = g_unix_fd_list_get(descriptors, 0, nullptr);
        if (fd >= 0) lane = Lane::open(fd, on_lane_frame, on_lane_closed);
    }
    // Refused (the view had left the app's origin): the next document of the origin asks again.
    if (!lane) lane_asked = false;
    if (reply) g_object_unref(reply);
}

/// The page's post(text, done): sends text to the shell; done gets the reply's text.
void post(GPtrArray* arguments, gpointer page)
{
    if (arguments->len != 2) return;
    auto* text = static_cast<JSCValue*>(g_ptr_array_index(arguments, 0));
    auto* done = static_cast<JSCValue*>(g_ptr_array_index(arguments, 1));
    if (!jsc_value_is_string(text) || !jsc_value_is_function(done)) return;
    gchar* characters = jsc_value_to_string(text);
    if (lane) {
        std::uint32_t const number = ++last_number;
        waiting.emplace(number, JSC_VALUE(g_object_ref(done)));
        lane->send(number, brisvane::shell::bridge_utf8(characters));
    } else {
        WebKitUserMessage* message = webkit_user_message_new(brisvane::shell::bridge_message_name,
                                                             brisvane::shell::bridge_text(characters));
        webkit_web_page_send_message_to_view(WEBKIT_WEB_PAGE(page), message, nullptr, on_reply, g_object_ref(done));
    }
    g_free(characters);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer)
{
    if (!webkit_frame_is_main_frame(frame)) return;
    char const* uri = webkit_frame_get_uri(frame);
    if (!app_origin_root || !uri || !g_str_has_prefix(uri, app_origin_root)) return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* function = jsc_value_new_function_variadic(context, BRISVANE_BRIDGE_FUNCTION, G_CALLBACK(post), page,
                                                         nullptr, G_TYPE_NONE);
    jsc_context_set_value(context, BRISVANE_BRIDGE_FUNCTION, function);
    g_object_unref(function);
    g_object_unref(context);
    if (!lane && !lane_asked) {
        lane_asked = true;
        webkit_web_page_send_message_to_view(
            page, webkit_user_message_new(brisvane::shell::bridge_lane_message_name, nullptr), nullptr, on_lane_given,
            nullptr);
    }
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*,
                                                                               GVariant const* data)
{
    auto* origin = const_cast<GVariant*>(data);
    if (!origin || !g_variant_is_of_type(origin, G_VARIANT_TYPE_STRING)) return;
    app_origin_root = g_strconcat(g_variant_get_string(origin, nullptr), "/", nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
