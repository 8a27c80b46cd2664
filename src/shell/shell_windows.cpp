// The desktop shell on Windows: a Win32 window holding a WebView2 controller that shows the
// embedded page on the app's origin, carries bridge calls to the router and keeps the view on that
// origin. The rules shared with Linux (asset lookup, permissions, routing, bridge batching, crash
// budget) live in their own files; this one holds the WebView2 calls.
#include "shell/shell.hpp"

#include <windows.h>

#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "shell/app_config.hpp"
#include "shell/app_data_dir.hpp"
#include "shell/bridge_endpoint.hpp"
#include "shell/bridge_scripts.hpp"
#include "shell/crash_reloads.hpp"
#include "shell/webview2_windows.hpp"

namespace brisvane::shell {
namespace webview2 {

// Converts UTF-8 to UTF-16 in two passes: the first call measures, the second fills a string of
// exactly that size. The length is passed explicitly, so the text needs no terminator and none is
// counted: the two bytes of "é" give n = 1.
std::wstring widen(std::string_view text)
{
    // The API treats a source length of zero as an error, so empty text is answered before the
    // call.
    if (text.empty()) return {};
    int const n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// The reverse of widen, with the same measure-then-fill passes; "€" is one UTF-16 unit and gives n
// = 3. The last two arguments have to stay null, because the API rejects a default character for
// UTF-8.
std::string narrow(std::wstring_view text)
{
    if (text.empty()) return {};
    int const n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Takes over a string the runtime allocated for the caller: the text is copied out, then the
// buffer is freed, so the pointer must not be used afterwards. Null gives an empty string and
// CoTaskMemFree accepts it, which lets callers start from nullptr and pass the result on even when
// a getter failed.
std::string take_string(LPWSTR text)
{
    std::string out = text ? narrow(text) : std::string{};
    CoTaskMemFree(text);
    return out;
}

// Holds the one source that create_environment asks for the runtime's entry point. It is returned
// by reference so that use_environment_source can replace it; until then it is installed_runtime.
EnvironmentSource& environment_source()
{
    static EnvironmentSource source = installed_runtime;
    return source;
}

// Affects later calls to create_environment only, so a replacement has to be in place before
// AppBuilder::run starts.
void use_environment_source(EnvironmentSource source)
{
    environment_source() = std::move(source);
}

// The function behind the open_address facility when the opener is installed. Being a reference to
// a static, it can be assigned to as well as called.
AddressOpener& address_opener()
{
    static AddressOpener opener = [](std::string const& address) -> std::expected<void, std::string> {
        // ShellExecuteW returns a number dressed as an instance handle, hence the cast before the
        // comparison.
        auto const result = reinterpret_cast<INT_PTR>(
            ShellExecuteW(nullptr, L"open", widen(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        // Values above 32 mean success; the rest are error codes. A missing file gives 2, for
        // example, and the message then ends in "(error 2)".
        if (result <= 32) {
            return std::unexpected("The address \"" + address + "\" could not be opened (error "
                                   + std::to_string(result) + ").");
        }
        return {};
    };
    return opener;
}

/// Where a user gets what is missing.
constexpr char runtime_download[] = "https://developer.microsoft.com/microsoft-edge/webview2/";

// Finds the loader's two entry points at run time, so a missing DLL, a damaged DLL and a missing
// runtime each become their own sentence for the user. On success the result is the function that
// create_environment calls.
std::expected<CreateEnvironment, std::string> installed_runtime()
{
    // Only the copy installed beside brisvane.exe: never one found on the search path.
    HMODULE loader = LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                                    LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!loader) {
        return std::unexpected(std::string{"WebView2Loader.dll is missing beside brisvane.exe; reinstall brisvane."});
    }
    using GetVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
    // The step through void* avoids the warning some compilers give when one function pointer type
    // is cast straight to an unrelated one.
    auto get_version = reinterpret_cast<GetVersion>(
        reinterpret_cast<void*>(GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
    auto create = reinterpret_cast<CreateEnvironment>(
        reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (!get_version || !create) {
        return std::unexpected(std::string{"WebView2Loader.dll beside brisvane.exe is damaged; reinstall brisvane."});
    }
    LPWSTR version = nullptr;
    // A null folder asks about the runtime installed on the machine rather than a copy shipped in
    // a folder. The version text itself is not used, only whether there is one.
    HRESULT const found = get_version(nullptr, &version);
    bool const installed = SUCCEEDED(found) && version;
    // Freed before the test so that both outcomes release it.
    CoTaskMemFree(version);
    if (!installed) {
        return std::unexpected("The Microsoft Edge WebView2 Runtime is not installed. Get it from "
                               + std::string{runtime_download} + " and start brisvane again.");
    }
    // The pointer leads into the loader DLL, which must therefore stay loaded; that is why the
    // module is not freed here.
    return create;
}

}  // namespace webview2

namespace {

using webview2::Com;
using webview2::handler;
using webview2::narrow;
using webview2::take_string;
using webview2::widen;

// The exit status when the page cannot be kept alive or the message loop itself fails.
constexpr int page_lost_status = 101;
// Lies in the range Windows leaves to applications, so no system message can share its number. Its
// lparam carries an owning pointer to a heap-allocated Job, so nothing but run_on_window_thread
// should post it.
constexpr UINT run_job_message = WM_APP + 1;
constexpr wchar_t window_class[] = L"brisvane.main";

/// Shows a start-up failure to a user who is there to see it: only on an interactive desktop
/// (a service, a scheduled task or a session without a display has none, and a dialog there would
/// wait for a click no one can give).
void show_start_failure(std::string const& text)
{
    USEROBJECTFLAGS flags{};
    HWINSTA station = GetProcessWindowStation();
    // If either query fails, the desktop counts as not visible and the function stays silent.
    if (!station || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr)
        || !(flags.dwFlags & WSF_VISIBLE)) {
        return;
    }
    // With no buffer the call returns the size the value would need, terminator included. Presence
    // is what counts, not content: setting the variable to 0 suppresses the dialog just as 1 does.
    if (GetEnvironmentVariableW(L"BRISVANE_NO_DIALOGS", nullptr, 0) > 0) return;
    MessageBoxW(nullptr, widen(text).c_str(), widen(product_name).c_str(), MB_OK | MB_ICONERROR);
}

// Formats a result the way Windows documents it: E_FAIL becomes 0x80004005. That is ten characters
// and a terminator, which fits the buffer of 16.
std::string hresult_text(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

/// The per-user folder of the runtime's own data (cache, cookies, local storage): beside, never
/// inside, the token directory.
std::expected<std::wstring, std::string> user_data_folder()
{
    PWSTR local = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &local))) {
        // The shell asks callers to release this buffer whether or not the call succeeded.
        CoTaskMemFree(local);
        return std::unexpected(std::string{"the user has no local application data folder"});
    }
    std::wstring folder = local;
    CoTaskMemFree(local);
    return folder + L'\\' + widen(app_identifier) + L"\\EBWebView";
}

/// The path of an address on the app's origin, without its query and fragment.
std::string_view path_of(std::string_view address)
{
    // The address must already have passed is_app_origin_address, since the origin's length is cut
    // off without looking. With the origin removed, "/a.js?v=1#top" becomes "/a.js", and a bare
    // origin becomes "/". The result points into the caller's string, which must outlive it.
    auto path = address.substr(app_origin.size());
    path = path.substr(0, path.find_first_of("?#"));
    return path.empty() ? std::string_view{"/"} : path;
}

/// Everything the window needs while the message loop runs; lives on run()'s stack.
struct App {
    AppContext context;
    CommandHandler handler;
    Facilities facilities;
    // Whether followed links are handed to the desktop. This is separate from whether open_address
    // works, which depends on the opener being installed at all.
    bool opener = false;
    Automation automation = Automation::off;
    HWND window = nullptr;
    Com<ICoreWebView2Environment> environment{};
    // Null until the runtime has delivered it, which happens after the window exists;
    // window_procedure checks for that.
    Com<ICoreWebView2Controller> controller{};
    Com<ICoreWebView2> view{};
    CrashReloads crash_reloads{};
    // Read once, in WM_DESTROY: 0 for an ordinary close, page_lost_status once end_page has set
    // it.
    int exit_status = 0;
    std::unique_ptr<BridgeEndpoint> bridge{};
};

using Job = std::move_only_function<void()>;

// Finds its App through the window's user data. Some messages arrive before WM_NCCREATE has stored
// that pointer, so app may be null and is tested before use.
LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    auto* app = reinterpret_cast<App*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_NCCREATE: {
        auto const* create = reinterpret_cast<CREATESTRUCTW const*>(lparam);
        // lpCreateParams is the App address open_window passed in. The case breaks rather than
        // returns because DefWindowProcW has to answer this message, or creation fails.
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        break;
    }
    case run_job_message: {
        // Takes back the ownership given up in run_on_window_thread, so the job is deleted once it
        // has run.
        std::unique_ptr<Job> job{reinterpret_cast<Job*>(lparam)};
        (*job)();
        return 0;
    }
    case WM_SIZE:
        // Sizes that arrive while the window is being created or first scaled find no controller
        // and are skipped; run() sets the first bounds itself.
        if (app && app->controller) {
            RECT bounds{};
            GetClientRect(window, &bounds);
            app->controller->put_Bounds(bounds);
        }
        return 0;
    case WM_DPICHANGED: {
        // Windows proposes a rectangle that suits the new monitor's scale. Adopting it changes the
        // size, and the WM_SIZE that follows fits the view.
        auto const* suggested = reinterpret_cast<RECT const*>(lparam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    // The status travels as the wParam of WM_QUIT, which run() reads and returns.
    case WM_DESTROY: PostQuitMessage(app ? app->exit_status : 0); return 0;
    default: break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

/// Runs a job on the window's thread; callable from any thread. A job posted after the window
/// has gone is dropped.
void run_on_window_thread(HWND window, Job job)
{
    // A message can carry only plain numbers, so the job goes as a raw pointer and belongs to the
    // message once posting succeeds. If posting fails, no one will receive it and it is deleted
    // here.
    auto* owned = new Job(std::move(job));
    if (!PostMessageW(window, run_job_message, 0, reinterpret_cast<LPARAM>(owned))) delete owned;
}

/// Pumps messages until `done` holds; false when the loop was told to quit first.
bool pump_until(bool const& done)
{
    MSG message;
    // The flag is a reference that a handler sets on this same thread while a message is
    // dispatched, so it is looked at again after each message.
    while (!done) {
        // GetMessageW gives 0 for WM_QUIT and -1 for an error, and both end the wait. The quit
        // message is used up by this, so a caller that gets false must give up rather than start
        // another loop.
        if (GetMessageW(&message, nullptr, 0, 0) <= 0) return false;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return true;
}

// Ends the program because the page is gone for good: it says why on stderr, records the status
// and asks for the window to be destroyed.
void end_page(App& app, std::string const& line)
{
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    // Set before the job is posted, because WM_DESTROY picks the status up while the window goes.
    app.exit_status = page_lost_status;
    // Not from inside the runtime's own event: the window goes once that handler has returned.
    run_on_window_thread(app.window, [window = app.window] { DestroyWindow(window); });
}

// --- the view's events ----------------------------------------------------------------------

void serve_assets(App& app)
{
    // The runtime raises the request event only for addresses that match a registered filter;
    // without this one the page's files would be looked for on the network.
    std::wstring const filter = widen(app_origin) + L"/*";
    app.view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    EventRegistrationToken token{};
    // The handler keeps a reference to app. That holds because app lives on run()'s stack and
    // run() closes the controller before it returns.
    app.view->add_WebResourceRequested(
        handler<ICoreWebView2WebResourceRequestedEventHandler>(
            IID_ICoreWebView2WebResourceRequestedEventHandler,
            [&app](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                Com<ICoreWebView2WebResourceRequest> request;
                // Returning without setting a response leaves the request to the runtime.
                if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
                LPWSTR raw = nullptr;
                request->get_Uri(&raw);
                std::string const uri = take_string(raw);
                // Another origin's request is the runtime's to answer, never ours.
                if (!is_app_origin_address(uri)) return S_OK;
                auto const* asset = app.context.assets.resolve(path_of(uri));
                // An unknown path and an asset that fails to decompress both end up without
                // content, and so both get the 404 below.
                auto content = asset ? decompress(*asset)
                                     : std::expected<std::string, std::string>(std::unexpected(std::string{}));
                Com<ICoreWebView2WebResourceResponse> response;
                if (!content) {
                    app.environment->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", response.put());
                } else {
                    std::string type{asset->content_type};
                    // Text needs its encoding named or the browser may guess another: "text/html"
                    // becomes "text/html; charset=utf-8", while "image/png" stays as it is.
                    if (type.starts_with("text/")) type += "; charset=utf-8";
                    // SHCreateMemStream copies the bytes, so content may go when the handler
                    // returns. The stream arrives with a reference that belongs to the caller,
                    // hence adopt.
                    auto stream = Com<IStream>::adopt(SHCreateMemStream(reinterpret_cast<BYTE const*>(content->data()),
                                                                        static_cast<UINT>(content->size())));
                    // The runtime expects header lines separated by CRLF. The length is that of
                    // the decompressed bytes, since those are what the stream holds.
                    std::wstring const headers = L"Content-Type: " + widen(type) + L"\r\nContent-Length: "
                                                 + std::to_wstring(content->size());
                    app.environment->CreateWebResourceResponse(stream.get(), 200, L"OK", headers.c_str(),
                                                               response.put());
                }
                if (response) args->put_Response(response.get());
                return S_OK;
            })
            .get(),
        &token);
}

// Connects the page to the command router: scripts put the bridge into each new document, messages
// from the page go to the bridge endpoint, and answers return as string messages.
void carry_bridge_calls(App& app)
{
    // Scripts added this way run before a document's own scripts, on each later navigation. They
    // have to be registered before run() navigates, or the first page would start without a
    // bridge.
    app.view->AddScriptToExecuteOnDocumentCreated(widen(bridge_relay_script).c_str(), nullptr);
    app.view->AddScriptToExecuteOnDocumentCreated(widen(page_bridge_script).c_str(), nullptr);
    EventRegistrationToken token{};
    app.view->add_WebMessageReceived(
        handler<ICoreWebView2WebMessageReceivedEventHandler>(
            IID_ICoreWebView2WebMessageReceivedEventHandler,
            [&app](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                // This event carries the top document's messages only (a frame's arrive on the
                // frame, which the shell never listens to); its sender must be our origin.
                LPWSTR raw = nullptr;
                if (FAILED(args->get_Source(&raw))) return S_OK;
                if (!is_app_origin_address(take_string(raw))) return S_OK;
                LPWSTR message = nullptr;
                // The call fails for a message that is not a string, so an object posted by the
                // page is ignored.
                if (FAILED(args->TryGetWebMessageAsString(&message)) || !message) return S_OK;
                std::string const text = take_string(message);
                // The label and origin come from the shell, not from the message, so a page cannot
                // name itself as another caller.
                Caller const caller{.window_label = app.context.window.label, .origin = app_origin};
                // The answer callback holds this copy instead of reaching through app.view, which
                // run() clears at the end.
                auto view = app.view;
                app.bridge->receive(
                    text, [view](std::string const& answer) { view->PostWebMessageAsString(widen(answer).c_str()); },
                    [&app, caller](std::string_view name, nlohmann::json arguments, Reply answer) {
                        // The arguments and the reply are moved on, so neither may be used here
                        // after this call.
                        route_call(caller, name, std::move(arguments), app.handler, app.facilities, std::move(answer));
                    });
                return S_OK;
            })
            .get(),
        &token);
}

/// Leaving the origin or a second window: never in this view. A followed link goes to the desktop
/// when the opener may open it; anything else is dropped.
void hand_to_opener(App& app, std::string const& uri, bool followed)
{
    // All four conditions must hold. A new window asked for on the app's own origin fails the
    // third, so it is neither opened nor passed on. The result is ignored because no caller waits
    // for it.
    if (app.opener && followed && !is_app_origin_address(uri) && in_opener_scope(uri)) {
        (void)app.facilities.open_address(uri);
    }
}

// Keeps the view on its own page through three events: navigation elsewhere is cancelled, new
// windows are suppressed and permission requests are refused.
void keep_on_origin(App& app)
{
    EventRegistrationToken token{};
    app.view->add_NavigationStarting(
        handler<ICoreWebView2NavigationStartingEventHandler>(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [&app](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                LPWSTR raw = nullptr;
                args->get_Uri(&raw);
                std::string const uri = take_string(raw);
                if (is_app_origin_address(uri) || uri == "about:blank") return S_OK;
                // Starts as FALSE, so a failed query counts as a navigation the user did not ask
                // for and nothing is opened.
                BOOL user = FALSE;
                args->get_IsUserInitiated(&user);
                // Cancelling leaves the current page in place, whether or not the address is then
                // handed to the desktop.
                args->put_Cancel(TRUE);
                hand_to_opener(app, uri, user != FALSE);
                return S_OK;
            })
            .get(),
        &token);
    app.view->add_NewWindowRequested(
        handler<ICoreWebView2NewWindowRequestedEventHandler>(
            IID_ICoreWebView2NewWindowRequestedEventHandler,
            [&app](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                LPWSTR raw = nullptr;
                args->get_Uri(&raw);
                args->put_Handled(TRUE);  // handled with no new view: no window opens
                hand_to_opener(app, take_string(raw), true);
                return S_OK;
            })
            .get(),
        &token);
    app.view->add_PermissionRequested(
        handler<ICoreWebView2PermissionRequestedEventHandler>(
            IID_ICoreWebView2PermissionRequestedEventHandler,
            [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) -> HRESULT {
                // Settling the state here also means the user sees no prompt.
                args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
                return S_OK;
            })
            .get(),
        &token);
}

/// A page whose process failed is blank: reload it (its route is in the address, so the student
/// stays on the same screen), unless it keeps failing. A browser process that ended takes the
/// whole view with it: nothing in this window can be reloaded then.
void survive_process_failures(App& app)
{
    EventRegistrationToken token{};
    app.view->add_ProcessFailed(handler<ICoreWebView2ProcessFailedEventHandler>(
                                    IID_ICoreWebView2ProcessFailedEventHandler,
                                    [&app](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
                                        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                                        args->get_ProcessFailedKind(&kind);
                                        // Kinds outside the two handled here, such as a failed GPU
                                        // process or an unresponsive renderer, change nothing.
                                        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
                                            end_page(app,
                                                     "brisvane: the web view's browser process ended; giving up\n");
                                        } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
                                            // The call both records this crash and decides, so it
                                            // must be made exactly once per crash.
                                            if (app.crash_reloads.on_abnormal_end(CrashReloads::Clock::now())
                                                == CrashReloads::Verdict::reload) {
                                                app.view->Reload();
                                            } else {
                                                end_page(app, CrashReloads::giving_up_line("crashed"));
                                            }
                                        }
                                        return S_OK;
                                    })
                                    .get(),
                                &token);
}

// Sets the view's options. Runs before the first navigation, because changed settings take effect
// from the next page load.
void configure(App& app)
{
    Com<ICoreWebView2Settings> settings;
    if (SUCCEEDED(app.view->get_Settings(settings.put())) && settings) {
        // One decision governs both the developer tools and the context menu, which would
        // otherwise offer a way to inspect the page.
        BOOL const tools = offers_developer_tools(app.context.window, this_build(), app.automation);
        settings->put_AreDevToolsEnabled(tools);
        settings->put_AreDefaultContextMenusEnabled(tools);
        settings->put_IsStatusBarEnabled(FALSE);
        // The page gets no native objects; string messages are its way to the shell.
        settings->put_AreHostObjectsAllowed(FALSE);
        // The bridge depends on this: with web messages off, the handler in carry_bridge_calls
        // would receive nothing.
        settings->put_IsWebMessageEnabled(TRUE);
    }
}

// Registers the window class and creates the main window, still hidden, at the configured inner
// size. Returns null if creation fails.
HWND open_window(App& app)
{
    HINSTANCE const instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = window_procedure;
    type.hInstance = instance;
    type.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(32512));
    type.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    type.lpszClassName = window_class;
    RegisterClassExW(&type);
    std::wstring const title = widen(app.context.window.title);
    // Passing &app lets WM_NCCREATE store it, so the App must keep its address for as long as the
    // window lives. WS_VISIBLE is left out; run() shows the window later.
    HWND window = CreateWindowExW(0, window_class, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, &app);
    if (!window) return nullptr;
    // The inner size in logical pixels, scaled for the monitor the window opened on.
    UINT const dpi = GetDpiForWindow(window);
    RECT frame{0, 0, MulDiv(app.context.window.inner_width, static_cast<int>(dpi), 96),
               MulDiv(app.context.window.inner_height, static_cast<int>(dpi), 96)};
    // Grows the rectangle by borders and title bar. Its left and top become negative, which is why
    // the size below is taken as a difference.
    AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
    SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    return window;
}

/// Creates the environment, waiting on the message loop; the sentence for the user if it fails.
std::expected<Com<ICoreWebView2Environment>, std::string> create_environment(Automation automation)
{
    auto create = webview2::environment_source()();
    if (!create) return std::unexpected(create.error());
    auto folder = user_data_folder();
    if (!folder) return std::unexpected("The WebView2 environment could not be created: " + folder.error() + ".");
    // The runtime reads this variable when the environment is created, so it must be set before
    // the call below.
    if (automation == Automation::allowed) {
        SetEnvironmentVariableW(L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", L"--remote-debugging-port=9222");
    }
    bool done = false;
    HRESULT result = E_FAIL;
    Com<ICoreWebView2Environment> environment{};
    // The call only starts the work; the completion handler runs later, from this thread's message
    // loop. It writes to the locals above, so the function waits for it before returning.
    HRESULT const started = (*create)(nullptr, folder->c_str(), nullptr,
                                      handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                                          IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                          [&](HRESULT hr, ICoreWebView2Environment* created) -> HRESULT {
                                              result = hr;
                                              // The argument belongs to the runtime, which is why
                                              // it is borrowed here and not adopted.
                                              environment = Com<ICoreWebView2Environment>::borrow(created);
                                              done = true;
                                              return S_OK;
                                          })
                                          .get());
    // If the start failed there is no completion to wait for, so the loop is entered only after a
    // successful start. A quit during the wait is reported as E_ABORT.
    if (FAILED(started))
        result = started;
    else if (!pump_until(done))
        result = E_ABORT;
    if (FAILED(result) || !environment) {
        return std::unexpected("The WebView2 environment could not be created (" + hresult_text(result)
                               + "). Reinstalling the Microsoft Edge WebView2 Runtime from "
                               + std::string{webview2::runtime_download} + " may mend it.");
    }
    return environment;
}

}  // namespace

// Nothing needs preparing ahead on Windows: create_environment applies the automation setting
// itself.
void prepare_web_engine(Automation) { }

// Runs the whole life of the window: COM, environment, window, controller, event handlers, first
// navigation, message loop, teardown. It uses up the builder, whose handler is moved out. The
// result is the exit status, or a sentence if start-up failed.
std::expected<int, std::string> AppBuilder::run(AppContext context) &&
{
    // WebView2 needs a single-threaded apartment with a message loop. A thread already initialised
    // that way also counts as success, and each success needs one CoUninitialize.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        return std::unexpected(std::string{"COM could not be initialised on the window's thread"});
    }
    // Declared before app, so it is destroyed after it: COM must still be running when app's
    // interface pointers are released.
    struct ComScope {
        ~ComScope() { CoUninitialize(); }
    } com_scope;

    using OpenAddress = decltype(Facilities::open_address);
    App app{
        .context = std::move(context),
        .handler = std::move(m_handler),
        .facilities = {.app_data_dir = [] { return app_data_dir(); },
                       .open_address = m_has_opener
                                           ? OpenAddress{[](std::string const& address) {
                                                 // The opener is looked up on each call, so a
                                                 // replacement takes effect even after the facilities
                                                 // were built.
                                                 return webview2::address_opener()(address);
                                             }}
                                           : OpenAddress{[](std::string const&) -> std::expected<void, std::string> {
                                                 return std::unexpected(
                                                     std::string{"The opener facility is not installed."});
                                             }}},
        .opener = m_has_opener && m_opener.link_clicks == OpenerPlugin::LinkClicks::handed_to_opener,
        .automation = m_automation};

    // Done before any window exists, so a missing runtime leads to a message and not to an empty
    // window.
    auto environment = create_environment(m_automation);
    if (!environment) {
        show_start_failure(environment.error());
        return std::unexpected(environment.error());
    }
    app.environment = std::move(*environment);

    app.window = open_window(app);
    if (!app.window) return std::unexpected(std::string{"the window could not be created"});
    // Needs the window handle, so it follows open_window. The endpoint gets a way to run jobs on
    // the window's thread, where the view's methods have to be called.
    app.bridge = std::make_unique<BridgeEndpoint>(
        [window = app.window](Job job) { run_on_window_thread(window, std::move(job)); });

    bool ready = false;
    HRESULT result = E_FAIL;
    app.environment->CreateCoreWebView2Controller(
        app.window, handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                        [&](HRESULT hr, ICoreWebView2Controller* controller) -> HRESULT {
                            result = hr;
                            app.controller = Com<ICoreWebView2Controller>::borrow(controller);
                            ready = true;
                            return S_OK;
                        })
                        .get());
    // The order matters: the wait comes first, and the controller is tested before it is used to
    // fetch the view.
    if (!pump_until(ready) || FAILED(result) || !app.controller
        || FAILED(app.controller->get_CoreWebView2(app.view.put())) || !app.view) {
        std::string const text = "The WebView2 view could not be created (" + hresult_text(result) + ").";
        DestroyWindow(app.window);
        show_start_failure(text);
        return std::unexpected(text);
    }
    // These five calls must come before Navigate, or the first page could load without its assets,
    // bridge or limits.
    configure(app);
    serve_assets(app);
    carry_bridge_calls(app);
    keep_on_origin(app);
    survive_process_failures(app);
    // The sizes sent earlier found no controller, so the view is fitted to the window by hand this
    // once.
    RECT bounds{};
    GetClientRect(app.window, &bounds);
    app.controller->put_Bounds(bounds);
    app.view->Navigate(widen(app_start_address).c_str());
    ShowWindow(app.window, SW_SHOWDEFAULT);

    MSG message;
    int status = 0;
    while (true) {
        // Unlike pump_until, this loop tells a quit from an error, because each has its own
        // status. After end_page the chain is exit_status 101, WM_DESTROY, WM_QUIT with wParam
        // 101, and 101 returned.
        int const got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            status = static_cast<int>(message.wParam);
            break;
        }
        if (got < 0) {
            status = page_lost_status;
            break;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // The bridge goes first, while the view it answers through still exists. Close then shuts the
    // view down before the pointers are dropped, and all of this happens before COM is
    // uninitialised.
    app.bridge.reset();
    app.controller->Close();
    app.view = {};
    app.controller = {};
    app.environment = {};
    return status;
}

}  // namespace brisvane::shell
