// The web process's half of the command bridge, a library WebKit loads into every web process of
// the app (the directory the shell names with webkit_web_context_set_web_extensions_directory).
// In the top document of the app's own origin alone it defines the function the relay
// (bridge_relay_linux.cpp) posts with: the text goes to the shell as a user message, and the
// shell's reply comes back to the given function as text. No other frame or page gets a way to
// the shell. It links nothing of the app: only WebKit's web-process API.
#include <webkit2/webkit-web-extension.h>

#include "shell/bridge_module_linux.hpp"

namespace {

/// The app's origin with its closing slash ("brisvane://localhost/"), from the shell.
gchar* app_origin_root = nullptr;

void on_reply(GObject* page, GAsyncResult* result, gpointer data)
{
    auto* done = static_cast<JSCValue*>(data);
    // A reply the shell dropped, or one lost with the page, hands back empty text.
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, nullptr);
    char const* text = "";
    if (reply) {
        GVariant* parameters = webkit_user_message_get_parameters(reply);
        if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
            text = g_variant_get_string(parameters, nullptr);
        }
    }
    if (JSCValue* returned = jsc_value_function_call(done, G_TYPE_STRING, text, G_TYPE_NONE)) g_object_unref(returned);
    if (reply) g_object_unref(reply);
    g_object_unref(done);
}

/// The page's post(text, done): sends text to the shell; done gets the reply's text.
void post(GPtrArray* arguments, gpointer page)
{
    if (arguments->len != 2) return;
    auto* text = static_cast<JSCValue*>(g_ptr_array_index(arguments, 0));
    auto* done = static_cast<JSCValue*>(g_ptr_array_index(arguments, 1));
    if (!jsc_value_is_string(text) || !jsc_value_is_function(done)) return;
    gchar* characters = jsc_value_to_string(text);
    WebKitUserMessage* message = webkit_user_message_new(brisvane::shell::bridge_message_name,
                                                         brisvane::shell::bridge_text(characters));
    g_free(characters);
    webkit_web_page_send_message_to_view(WEBKIT_WEB_PAGE(page), message, nullptr, on_reply, g_object_ref(done));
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
