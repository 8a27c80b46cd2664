// The benchmark's floor: a bare WebKitGTK 4.1 window at default settings showing a one-line page,
// with a message handler that echoes each message back from a worker thread. The app's start-up,
// memory and bridge figures are compared with this.
//   brisvane-floor [--automation]
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

// A page's message arrives in on_message on the GTK main thread, is packed with its reply handle
// into a heap-allocated Echo and posted to the Worker. The worker thread only takes it off the
// queue and schedules answer, so WebKit and JavaScriptCore calls stay on the main thread while the
// main loop runs. g_view is set in main before that loop starts, for the automation callback to
// hand out.
WebKitWebView* g_view = nullptr;

// Holds its own reference on reply and js until answer releases both and deletes the struct.
struct Echo {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::string text;
};

/// One long-lived worker thread, as the app's commands run on a pool: messages queue for it and
/// each answer goes back to the main thread.
class Worker {
public:
    void post(Echo* echo)
    {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(echo);
        }
        // Notified after the lock is released, so the woken worker need not wait for the mutex.
        m_ready.notify_one();
    }

private:
    void loop(std::stop_token stop)
    {
        for (;;) {
            Echo* echo = nullptr;
            {
                std::unique_lock lock(m_mutex);
                // False only when a stop is requested and the queue is empty, so messages already
                // queued are still passed on first.
                if (!m_ready.wait(lock, stop, [this] { return !m_queue.empty(); })) return;
                echo = m_queue.front();
                m_queue.pop_front();
            }
            // gtk_main owns the default context while it runs, so this queues answer there instead
            // of calling it on this thread.
            g_main_context_invoke(nullptr, answer, echo);
        }
    }

    static gboolean answer(gpointer data)
    {
        auto* echo = static_cast<Echo*>(data);
        JSCValue* value = jsc_value_new_string(echo->js, echo->text.c_str());
        webkit_script_message_reply_return_value(echo->reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(echo->reply);
        g_object_unref(echo->js);
        delete echo;
        // One run only: a repeat would use the deleted echo.
        return G_SOURCE_REMOVE;
    }

    std::mutex m_mutex;
    std::condition_variable_any m_ready;
    std::deque<Echo*> m_queue;
    // Declared last, so the thread starts after the mutex and queue exist and is stopped and
    // joined before they are destroyed.
    std::jthread m_thread{[this](std::stop_token stop) { loop(stop); }};
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer worker)
{
    char* text = jsc_value_to_string(value);
    static_cast<Worker*>(worker)->post(new Echo{webkit_script_message_reply_ref(reply),
                                                JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), text});
    g_free(text);
    // TRUE tells WebKit the message is handled; the referenced reply is completed later.
    return TRUE;
}

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer)
{
    return g_view;
}

void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer)
{
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "floor");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    bool const automation = argc > 1 && std::strcmp(argv[1], "--automation") == 0;
    gtk_init(nullptr, nullptr);
    WebKitWebContext* context = webkit_web_context_get_default();
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation), nullptr);
    }
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    static Worker worker;
    // Connected before the handler is registered, so no message can arrive unheard.
    g_signal_connect(manager, "script-message-with-reply-received::echo", G_CALLBACK(on_message), &worker);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "echo", nullptr);
    g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager,
                                          "is-controlled-by-automation", automation, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // A page closing itself destroys the window, whose destroy signal then ends gtk_main.
    g_signal_connect(g_view, "close", G_CALLBACK(+[](WebKitWebView*, GtkWidget* w) { gtk_widget_destroy(w); }), window);
    webkit_web_view_load_html(g_view, "<p>floor</p>", "http://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
