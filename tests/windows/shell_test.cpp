// The Windows shell's WebView2 glue, driven through a test double of the WebView2 interfaces in a
// real Win32 window and message loop: the page's assets, the bridge, the navigation rules, the
// permission requests, the process-failure budget, the start without an environment, and that
// every interface the shell took is released.
#include <windows.h>

#include <gtest/gtest.h>
#include <shlwapi.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "shell/asset_table.hpp"
#include "shell/shell.hpp"
#include "shell/webview2_windows.hpp"
#include "webview2_stubs.hpp"

namespace {

using namespace brisvane::shell;
using webview2::Com;
using webview2::narrow;
using webview2::widen;

/// Objects of the double alive now: each one counts from its creation to its last Release.
std::atomic<int> live_objects{0};

/// A stub with COM reference counting, counted among the live objects.
template <class Stub, class Interface>
class Counted : public webview2::Unknown<Stub, Interface> {
public:
    // The count rises here and falls in the destructor, so an object with a reference left over
    // keeps live_objects above zero, and the fixture's TearDown reports it.
    explicit Counted(IID const& iid) : webview2::Unknown<Stub, Interface>(iid) { ++live_objects; }
    ~Counted() override { --live_objects; }
};

// Pastes the stub's name from the interface's, so Counted gets a matching pair. The structs below
// need the same type twice, as their base and in their constructor's initialiser.
#define COUNTED(Name) Counted<Stub_##Name, Name>

// The callers of these string getters free the result with CoTaskMemFree, so the copy must come
// from CoTaskMemAlloc. The extra character is for the terminator.
LPWSTR copy_string(std::string const& text)
{
    std::wstring const wide = widen(text);
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
    wcscpy(out, wide.c_str());
    return out;
}

template <class T>
Com<T> make()
{
    // Takes over the reference the new object is created with, instead of adding one that nobody
    // would release.
    return Com<T>::adopt(new T);
}

// --- the double ------------------------------------------------------------------------------

struct Settings final : COUNTED(ICoreWebView2Settings) {
    Settings() : COUNTED(ICoreWebView2Settings)(IID_ICoreWebView2Settings) { }
    // The setters accept any value and record nothing, so no test here depends on which settings
    // the shell chooses.
    HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) override { return S_OK; }
};

struct Response final : COUNTED(ICoreWebView2WebResourceResponse) {
    Response() : COUNTED(ICoreWebView2WebResourceResponse)(IID_ICoreWebView2WebResourceResponse) { }
    // Filled by Environment::CreateWebResourceResponse and read back by the test of the page's
    // assets.
    int status = 0;
    std::string headers, body;
};

struct Request final : COUNTED(ICoreWebView2WebResourceRequest) {
    Request() : COUNTED(ICoreWebView2WebResourceRequest)(IID_ICoreWebView2WebResourceRequest) { }
    std::string uri;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override
    {
        *out = copy_string(uri);
        return S_OK;
    }
};

struct ResourceArgs final : COUNTED(ICoreWebView2WebResourceRequestedEventArgs) {
    ResourceArgs() : COUNTED(ICoreWebView2WebResourceRequestedEventArgs)(IID_ICoreWebView2WebResourceRequestedEventArgs)
    {
    }
    Com<Request> request = make<Request>();
    // Stays empty unless the handler calls put_Response, which is how a test sees that the shell
    // left a request alone.
    Com<Response> response;
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override
    {
        // A pointer handed out through a COM getter carries a reference for the caller. Without
        // this one, the caller's Release would take away the reference the member holds.
        request->AddRef();
        *out = request.get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override
    {
        // The downcast holds because the responses passed in are made by
        // Environment::CreateWebResourceResponse, which creates this very type.
        response = Com<Response>::borrow(static_cast<Response*>(value));
        return S_OK;
    }
};

struct MessageArgs final : COUNTED(ICoreWebView2WebMessageReceivedEventArgs) {
    MessageArgs() : COUNTED(ICoreWebView2WebMessageReceivedEventArgs)(IID_ICoreWebView2WebMessageReceivedEventArgs) { }
    // The source is the address of the page that sent the message; the shell judges the sender by
    // it.
    std::string source, message;
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override
    {
        *out = copy_string(source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override
    {
        *out = copy_string(message);
        return S_OK;
    }
};

struct NavigationArgs final : COUNTED(ICoreWebView2NavigationStartingEventArgs) {
    NavigationArgs() : COUNTED(ICoreWebView2NavigationStartingEventArgs)(IID_ICoreWebView2NavigationStartingEventArgs)
    {
    }
    std::string uri;
    // A handler that never calls put_Cancel leaves this FALSE, which navigation_cancelled reports
    // as a navigation allowed to go on.
    BOOL cancelled = FALSE;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override
    {
        *out = copy_string(uri);
        return S_OK;
    }
    // Each navigation of the double counts as started by the user, so the tests say nothing about
    // those a page starts by itself.
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override
    {
        *out = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override
    {
        cancelled = value;
        return S_OK;
    }
};

struct NewWindowArgs final : COUNTED(ICoreWebView2NewWindowRequestedEventArgs) {
    NewWindowArgs()
            : COUNTED(ICoreWebView2NewWindowRequestedEventArgs)(IID_ICoreWebView2NewWindowRequestedEventArgs) { }
    std::string uri;
    // Starts FALSE, so a TRUE afterwards can only come from the shell's handler.
    BOOL handled = FALSE;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override
    {
        *out = copy_string(uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override
    {
        handled = value;
        return S_OK;
    }
};

struct PermissionArgs final : COUNTED(ICoreWebView2PermissionRequestedEventArgs) {
    PermissionArgs() : COUNTED(ICoreWebView2PermissionRequestedEventArgs)(IID_ICoreWebView2PermissionRequestedEventArgs)
    {
    }
    // Starts at the default rather than at a refusal, so finding DENY afterwards proves that the
    // handler decided.
    COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
    HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE value) override
    {
        state = value;
        return S_OK;
    }
};

struct ProcessFailedArgs final : COUNTED(ICoreWebView2ProcessFailedEventArgs) {
    ProcessFailedArgs() : COUNTED(ICoreWebView2ProcessFailedEventArgs)(IID_ICoreWebView2ProcessFailedEventArgs) { }
    // The failure reported by process_failed(): the page's render process has ended. The tests
    // leave the kind as it is.
    COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override
    {
        *out = kind;
        return S_OK;
    }
};

struct View;
/// What the current test's scenario does once the page has been asked for.
std::function<void(View&)> scenario;

// Plays the browser view from both sides. The shell's calls are written down in the fields, and
// the helpers at the end raise events by calling the handlers the shell registered. A scenario
// gets this object and works through those two halves.
struct View final : COUNTED(ICoreWebView2) {
    View() : COUNTED(ICoreWebView2)(IID_ICoreWebView2) { }
    // Set by CreateCoreWebView2Controller to the shell's window; the fixture's close() posts to
    // it.
    HWND window = nullptr;
    // What the shell passed in, in call order and narrowed, so tests can compare whole lists.
    std::vector<std::string> scripts, filters, posted, navigated;
    int reloads = 0;
    // Holding the handlers keeps them alive as long as this view, or until another one is added
    // for the same event. Anything a handler itself holds lives on with it.
    Com<ICoreWebView2WebResourceRequestedEventHandler> on_resource;
    Com<ICoreWebView2WebMessageReceivedEventHandler> on_message;
    Com<ICoreWebView2NavigationStartingEventHandler> on_navigation;
    Com<ICoreWebView2NewWindowRequestedEventHandler> on_new_window;
    Com<ICoreWebView2PermissionRequestedEventHandler> on_permission;
    Com<ICoreWebView2ProcessFailedEventHandler> on_process_failed;

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override
    {
        *out = new Settings;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override
    {
        // The completion handler is not called. The order of the list is the order in which the
        // scripts would run in a page, and a test relies on it.
        scripts.push_back(narrow(script));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override
    {
        filters.push_back(narrow(uri));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override
    {
        posted.push_back(narrow(text));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override
    {
        // Navigate returns before the scenario starts, so the shell can finish its start-up first.
        // The callback is a plain function pointer and cannot capture this view, which is why it
        // goes through the static current.
        navigated.push_back(narrow(uri));
        // The scenario runs from the message loop, once the window is up.
        SetTimer(nullptr, 0, 1, [](HWND, UINT, UINT_PTR timer, DWORD) {
            // A timer repeats until it is killed.
            KillTimer(nullptr, timer);
            // The exchange empties scenario before running it. A later timer, from a second
            // Navigate or from messages pumped inside the scenario, then finds nothing to run, so
            // the steps happen once.
            if (auto run = std::exchange(scenario, {})) run(*current);
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reload() override
    {
        // Only counted: nothing is loaded again and no event follows.
        ++reloads;
        return S_OK;
    }

// Writes one add_ method: ADD_HANDLER(ProcessFailed, on_process_failed) defines add_ProcessFailed,
// which stores its handler in on_process_failed. There is one slot per event, so a second handler
// replaces the first. The token is the same for each event.
#define ADD_HANDLER(Event, Member)                                                                                     \
    HRESULT STDMETHODCALLTYPE add_##Event(ICoreWebView2##Event##EventHandler* handler, EventRegistrationToken* token)  \
        override                                                                                                       \
    {                                                                                                                  \
        Member = Com<ICoreWebView2##Event##EventHandler>::borrow(handler);                                             \
        token->value = 1;                                                                                              \
        return S_OK;                                                                                                   \
    }
    ADD_HANDLER(WebResourceRequested, on_resource)
    ADD_HANDLER(WebMessageReceived, on_message)
    ADD_HANDLER(NavigationStarting, on_navigation)
    ADD_HANDLER(NewWindowRequested, on_new_window)
    ADD_HANDLER(PermissionRequested, on_permission)
    ADD_HANDLER(ProcessFailed, on_process_failed)
#undef ADD_HANDLER

    static inline View* current = nullptr;

    // What the runtime would raise.
    Com<ResourceArgs> request(std::string const& uri)
    {
        // The handler runs before Invoke returns, so the caller finds the shell's answer, or its
        // absence, in the returned arguments.
        auto args = make<ResourceArgs>();
        args->request->uri = uri;
        on_resource->Invoke(this, args.get());
        return args;
    }
    void message(std::string const& source, std::string const& text)
    {
        // The arguments are released when this returns; a handler that needs the text later has to
        // hold its own copy or reference.
        auto args = make<MessageArgs>();
        args->source = source;
        args->message = text;
        on_message->Invoke(this, args.get());
    }
    bool navigation_cancelled(std::string const& uri)
    {
        auto args = make<NavigationArgs>();
        args->uri = uri;
        on_navigation->Invoke(this, args.get());
        // Read after the handler has returned, so the shell must decide during the event and not
        // later.
        return args->cancelled;
    }
    void process_failed()
    {
        // The temporary lives until the end of the full expression, hence through the whole call.
        on_process_failed->Invoke(this, make<ProcessFailedArgs>().get());
    }
};

struct Controller final : COUNTED(ICoreWebView2Controller) {
    Controller() : COUNTED(ICoreWebView2Controller)(IID_ICoreWebView2Controller) { }
    // The controller's own reference to the view. The shell gets further ones from
    // get_CoreWebView2, so the view can outlive Close until those are released too.
    Com<View> view = make<View>();
    bool closed = false;
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override
    {
        view->AddRef();
        *out = view.get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Close() override
    {
        closed = true;
        view = {};  // the real controller lets go of its view when closed
        return S_OK;
    }
};

struct Environment final : COUNTED(ICoreWebView2Environment) {
    Environment() : COUNTED(ICoreWebView2Environment)(IID_ICoreWebView2Environment) { }
    HRESULT STDMETHODCALLTYPE
    CreateCoreWebView2Controller(HWND window, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override
    {
        // This local reference ends with the method. The controller lives on only if the
        // completion handler took its own.
        auto controller = make<Controller>();
        controller->view->window = window;
        // A bare pointer without a reference: counting it would keep the view alive past the run
        // and make TearDown's check fail. It must be set before the scenario's timer fires.
        View::current = controller->view.get();
        // Completes within the call itself, whereas the real runtime reports back later through
        // the message loop.
        return done->Invoke(S_OK, controller.get());
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** out) override
    {
        auto* response = new Response;
        // The reason phrase is ignored; status, headers and body are kept for the test to read.
        response->status = status;
        response->headers = narrow(headers);
        // A response may come without content; its body then stays empty.
        if (content) {
            char buffer[4096];
            ULONG read = 0;
            // Reads until a call yields no bytes: a body of 5000 bytes arrives as 4096, then 904,
            // then 0. The stream is only read here, and its reference stays with the caller.
            while (SUCCEEDED(content->Read(buffer, sizeof buffer, &read)) && read > 0) {
                response->body.append(buffer, read);
            }
        }
        *out = response;
        return S_OK;
    }
};

/// The double's CreateCoreWebView2EnvironmentWithOptions: an environment, or this result.
HRESULT environment_result = S_OK;
HRESULT STDAPICALLTYPE create_environment(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done)
{
    // The failure reaches the shell through the completion handler, with no environment beside it.
    if (FAILED(environment_result)) return done->Invoke(environment_result, nullptr);
    auto environment = make<Environment>();
    return done->Invoke(S_OK, environment.get());
}

// --- the fixture ------------------------------------------------------------------------------

class Shell : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test without an environment leaves a failure here, which must not carry over into
        // the next test.
        environment_result = S_OK;
        // Makes the shell use create_environment in place of the real runtime's entry point, so
        // the tests need no browser.
        webview2::use_environment_source(
            []() -> std::expected<webview2::CreateEnvironment, std::string> { return &create_environment; });
        // Records addresses instead of opening them, so no test starts a browser or a mail
        // program, and reports success to the shell.
        webview2::address_opener() = [this](std::string const& address) -> std::expected<void, std::string> {
            opened.push_back(address);
            return {};
        };
    }
    // Runs after the test's body, when run() has returned and the shell's own objects are gone. A
    // reference the shell failed to release shows up here, whichever test took it.
    void TearDown() override { EXPECT_EQ(live_objects.load(), 0) << "objects of the double still held"; }

    /// Runs the window with the stand-in page until it closes; the scenario runs in its loop.
    std::expected<int, std::string> run(std::function<void(View&)> steps)
    {
        // Must be stored before the window starts, because the timer set by Navigate picks it up
        // from this global.
        scenario = std::move(steps);
        auto context = build_app_context(embedded_assets(), {});
        // A page that cannot be built ends the run before any window exists; the test sees the
        // error as a failed status.
        if (!context) return std::unexpected(context.error());
        AppBuilder builder;
        builder.plugin(OpenerPlugin::with_defaults());
        builder.command_handler([this](std::string_view name, nlohmann::json, brisvane::Reply reply) {
            // Only the name is kept; the arguments are not looked at.
            dispatched.emplace_back(name);
            // The reply is JSON text, so the quotes belong to it; they reappear around pong in the
            // posted answer. It is given at once, before the handler returns.
            reply(std::string{"\"pong\""});
            return brisvane::Dispatch::handled;
        });
        // Blocks in the message loop until the app ends and gives its exit code. Tests therefore
        // put their checks of the view in the scenario, and those of the outcome after it.
        return std::move(builder).run(std::move(*context));
    }

    // Posted, not sent: the window handles it after the scenario has returned, so the view is not
    // torn down while the scenario still uses it.
    static void close(View& view) { PostMessageW(view.window, WM_CLOSE, 0, 0); }

    std::vector<std::string> opened;
    std::vector<std::string> dispatched;
};

// The expected bytes come from the fixture folder itself, so a changed page file needs no change
// in the test. A file that cannot be opened gives an empty string.
std::string file_of_page(char const* name)
{
    std::string path = std::string{BRISVANE_FIXTURE_DIST} + "/" + name;
    std::string out;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            out.append(buffer, n);
        std::fclose(file);
    }
    return out;
}

TEST_F(Shell, AnswersTheAppOriginFromThePageAndLeavesOtherOriginsAlone)
{
    std::string const origin{app_origin};
    struct Case {
        std::string uri;
        char const* file;  // null: no answer from the shell
        char const* type;
    };
    // The cases cover a query, which is ignored when the file is looked up, a path without a file,
    // which gets index.html, and a host that merely begins with the app's origin, which a plain
    // prefix comparison would let in.
    std::vector<Case> const cases{
        {origin + "/", "index.html", "text/html; charset=utf-8"},
        {origin + "/assets/index-fixture.js?v=1", "assets/index-fixture.js", "text/javascript; charset=utf-8"},
        {origin + "/assets/index-fixture.css", "assets/index-fixture.css", "text/css; charset=utf-8"},
        {origin + "/brisvane.svg", "brisvane.svg", "image/svg+xml"},
        {origin + "/practice/topic/7", "index.html", "text/html; charset=utf-8"},  // a route of the page
        {"https://example.com/index.html", nullptr, nullptr},
        {origin + ".example.com/index.html", nullptr, nullptr},
    };
    auto status = run([&](View& view) {
        // The star after the slash asks for all paths of the app's origin and nothing else.
        EXPECT_EQ(view.filters, std::vector<std::string>{origin + "/*"});
        EXPECT_EQ(view.navigated, std::vector<std::string>{std::string{app_start_address}});
        for (auto const& c : cases) {
            // The event is raised directly, past the filter above. The handler itself must
            // therefore turn foreign addresses down.
            auto args = view.request(c.uri);
            if (!c.file) {
                EXPECT_FALSE(args->response) << c.uri;
                continue;
            }
            ASSERT_TRUE(args->response) << c.uri;
            EXPECT_EQ(args->response->status, 200) << c.uri;
            // Looks for the line anywhere in the block, so other headers may stand around it.
            EXPECT_NE(args->response->headers.find(std::string{"Content-Type: "} + c.type), std::string::npos)
                << c.uri << ": " << args->response->headers;
            EXPECT_EQ(args->response->body, file_of_page(c.file)) << c.uri;
        }
        close(view);
    });
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 0);
}

TEST_F(Shell, CarriesCallsOfTheAppOriginOnlyAndAnswersEachBatchInOnePost)
{
    std::string const origin{app_origin};
    auto status = run([&](View& view) {
        // Order matters: the relay has to be in place before the script that follows it.
        ASSERT_EQ(view.scripts.size(), 2u);
        EXPECT_NE(view.scripts[0].find("window.chrome"), std::string::npos);  // the relay first
        EXPECT_NE(view.scripts[1].find("brisvane"), std::string::npos);

        // One message carries a batch: a first line, then one call per line as an id, a space and
        // JSON. The path after the origin shows that the sender is judged by origin, not by full
        // address.
        view.message(origin + "/practice", "s1\n1 {\"name\":\"ping\",\"args\":{}}\n2 {\"name\":\"pong\",\"args\":{}}");
        MSG message;  // the answers' flush arrives through the loop
        // The scenario runs inside a timer callback, so the outer loop is waiting for it. Posted
        // messages get through only if they are pumped here.
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        EXPECT_EQ(dispatched, (std::vector<std::string>{"ping", "pong"}));
        ASSERT_EQ(view.posted.size(), 1u);
        // Both answers share one post and keep the ids 1 and 2, by which the page can match them
        // to its calls.
        EXPECT_EQ(view.posted[0],
                  ".[{\"id\":1,\"ok\":true,\"value\":\"pong\"},{\"id\":2,\"ok\":true,\"value\":\"pong\"}]");

        // A foreign site, a host that only starts like the app's, and a page without a web origin.
        for (std::string const& source :
             std::vector<std::string>{"https://example.com/", origin + ".example.com/", "about:blank"}) {
            view.message(source, "s1\n3 {\"name\":\"ping\",\"args\":{}}");
        }
        // Pumped again so that an answer sent by mistake has its chance to arrive before the
        // counts are checked. They must still be 2 calls and 1 post.
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        EXPECT_EQ(dispatched.size(), 2u) << "a call of another origin was dispatched";
        EXPECT_EQ(view.posted.size(), 1u);
        close(view);
    });
    ASSERT_TRUE(status) << status.error();
}

TEST_F(Shell, KeepsTheViewOnItsOriginAndDeniesPermissions)
{
    std::string const origin{app_origin};
    auto status = run([&](View& view) {
        EXPECT_FALSE(view.navigation_cancelled(origin + "/practice"));
        // Cancelled in the view but handed to the opener, as the list checked at the end shows.
        EXPECT_TRUE(view.navigation_cancelled("https://example.com/help"));
        for (char const* refused :
             {"javascript:alert(1)", "file:///C:/windows/win.ini", "ftp://example.com/", "data:text/html,hi"}) {
            // These are cancelled too, yet must not reach the opener. Their absence from the final
            // list is the other half of this check.
            EXPECT_TRUE(view.navigation_cancelled(refused)) << refused;
        }
        auto window = make<NewWindowArgs>();
        window->uri = "mailto:teacher@example.com";
        view.on_new_window->Invoke(&view, window.get());
        // Handled tells the runtime to open no window of its own; the address goes to the opener
        // instead.
        EXPECT_TRUE(window->handled);
        auto permission = make<PermissionArgs>();
        view.on_permission->Invoke(&view, permission.get());
        EXPECT_EQ(permission->state, COREWEBVIEW2_PERMISSION_STATE_DENY);
        close(view);
    });
    ASSERT_TRUE(status) << status.error();
    // The whole list is compared: two addresses in the order they were raised, and none of the
    // four refused ones.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/help", "mailto:teacher@example.com"}));
}

TEST_F(Shell, ReloadsAfterThreeProcessFailuresAndEndsWith101AtTheFourth)
{
    // The value -1 cannot come from the view's counter, so a scenario that never ran does not pass
    // for one without reloads.
    int reloads = -1;
    auto status = run([&](View& view) {
        for (int i = 0; i < 3; ++i)
            view.process_failed();
        // Copied between the third and fourth failure, because the view is gone once run() has
        // returned.
        reloads = view.reloads;
        view.process_failed();
        close(view);  // only reached when the fourth failure did not end the app first
    });
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(reloads, 3);
    // An ordinary close gives 0, as the first test checks, so 101 shows that the fourth failure
    // itself ended the app, ahead of the close posted after it.
    EXPECT_EQ(*status, 101);
}

TEST_F(Shell, WithoutAnEnvironmentNoWindowOpens)
{
    // ERROR_FILE_NOT_FOUND is 2, which becomes the HRESULT 0x80070002 expected in the message
    // below.
    environment_result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    bool ran = false;
    auto status = run([&](View&) { ran = true; });
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().find("The WebView2 environment could not be created (0x80070002)"), std::string::npos)
        << status.error();
    EXPECT_FALSE(ran);
    // Looks for a top-level window by its class. A null result after run() means none was left
    // behind by the failed start.
    EXPECT_EQ(FindWindowW(L"brisvane.main", nullptr), nullptr);
}

}  // namespace
