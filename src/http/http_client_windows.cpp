// The HTTPS client on Windows: WinHTTP in asynchronous mode. The client owns one session and every
// transfer in flight; WinHTTP's own threads drive each transfer through its callback, and the
// outcome is handed back to the waiting task on the worker pool, as on Linux. TransferLimits
// bound the time-outs, the body and the redirects. Redirects are followed here, not by WinHTTP,
// so that the same rules hold on both platforms: at most TransferLimits::max_redirects, only to
// https, and the Authorization header only ever to the request's own host.
#include "http/http_client.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "runtime/text_windows.hpp"

namespace brisvane {
namespace {

/// A time-out in the milliseconds WinHTTP takes, at least 1 (0 would mean no time-out at all).
int timeout_ms(std::chrono::milliseconds limit)
{
    return static_cast<int>(std::clamp<long long>(limit.count(), 1, std::numeric_limits<int>::max()));
}

/// The parts of an absolute URL that a request is opened with.
struct UrlParts {
    bool https = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path_and_query;

    [[nodiscard]] bool same_origin(UrlParts const& other) const
    {
        return https == other.https && port == other.port
               && ::CompareStringOrdinal(host.c_str(), -1, other.host.c_str(), -1, TRUE) == CSTR_EQUAL;
    }
};

std::optional<UrlParts> crack(std::wstring const& url)
{
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
    if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return std::nullopt;
    if (parts.dwHostNameLength == 0) return std::nullopt;
    UrlParts out;
    out.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
    out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    out.port = parts.nPort;
    out.path_and_query.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    out.path_and_query.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (out.path_and_query.empty()) out.path_and_query = L"/";
    return out;
}

/// A Location value made absolute against the URL it answered: an absolute URL stays, "//host/x"
/// takes the scheme, "/x" the origin, and any other reference the current path's folder.
std::wstring resolve(std::wstring const& location, UrlParts const& base)
{
    if (location.find(L"://") != std::wstring::npos) return location;
    std::wstring const origin = std::wstring(base.https ? L"https://" : L"http://") + base.host + L":"
                                + std::to_wstring(base.port);
    if (location.starts_with(L"//")) return (base.https ? L"https:" : L"http:") + location;
    if (location.starts_with(L"/")) return origin + location;
    std::wstring path = base.path_and_query.substr(0, base.path_and_query.find(L'?'));
    return origin + path.substr(0, path.rfind(L'/') + 1) + location;
}

wchar_t const* verb_of(Method method)
{
    switch (method) {
    case Method::get: return L"GET";
    case Method::post: return L"POST";
    case Method::patch: return L"PATCH";
    }
    return L"GET";
}

}  // namespace

struct Transfer {
    HttpRequest request;
    HttpClient::Completion done;
    HttpClient::Impl* owner = nullptr;
    UrlParts first_url;  // the origin the Authorization header belongs to
    UrlParts url;
    HINTERNET connection = nullptr;
    HINTERNET handle = nullptr;  // the request handle of the current hop
    int redirects = 0;
    std::chrono::steady_clock::time_point deadline;  // the end of the whole exchange
    std::optional<HttpResponse> head;  // the final answer's head, once it has arrived
    std::string chunk;
    std::optional<HttpOutcome> outcome;  // set once, when the transfer ends
};

struct HttpClient::Impl {
    Impl(WorkerPool& worker_pool, TransferLimits transfer_limits) : pool(worker_pool), limits(transfer_limits) { }

    WorkerPool& pool;
    TransferLimits limits;
    HINTERNET session = nullptr;
    std::mutex mutex;
    std::condition_variable drained;
    std::unordered_set<Transfer*> active;
    bool stopping = false;

    bool open_hop(Transfer& transfer);
    void end(Transfer& transfer, HttpOutcome outcome);
    void on_headers(Transfer& transfer);
    void on_data_available(Transfer& transfer, DWORD available);
    void on_read(Transfer& transfer, DWORD got);
    void on_closing(Transfer& transfer, HINTERNET closed);
    ClientFailure failure_of(Transfer const& transfer) const;
};

namespace {

void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, void* info, DWORD info_length)
{
    auto* transfer = reinterpret_cast<Transfer*>(context);
    if (!transfer) return;
    HttpClient::Impl& impl = *transfer->owner;
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        if (!::WinHttpReceiveResponse(handle, nullptr))
            impl.end(*transfer, std::unexpected(impl.failure_of(*transfer)));
        break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: impl.on_headers(*transfer); break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: impl.on_data_available(*transfer, *static_cast<DWORD*>(info)); break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: impl.on_read(*transfer, info_length); break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: impl.end(*transfer, std::unexpected(impl.failure_of(*transfer))); break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: impl.on_closing(*transfer, handle); break;
    default: break;
    }
}

}  // namespace

ClientFailure HttpClient::Impl::failure_of(Transfer const& transfer) const
{
    return ClientFailure::of_transfer(transfer.request.url, transfer.head.has_value(), transfer.redirects > 0);
}

/// Opens and sends the request for the transfer's current URL; false when that cannot start.
bool HttpClient::Impl::open_hop(Transfer& transfer)
{
    transfer.connection = ::WinHttpConnect(session, transfer.url.host.c_str(), transfer.url.port, 0);
    if (!transfer.connection) return false;
    transfer.handle = ::WinHttpOpenRequest(transfer.connection, verb_of(transfer.request.method),
                                           transfer.url.path_and_query.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    if (!transfer.handle) return false;
    // Every call gets its own connection, follows no redirect by itself and keeps no cookie.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE;
    ::WinHttpSetOption(transfer.handle, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&transfer);
    ::WinHttpSetOption(transfer.handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);

    std::wstring headers;
    auto const& request = transfer.request;
    if (request.bearer_token && transfer.url.same_origin(transfer.first_url))
        headers += L"Authorization: Bearer " + to_utf16(*request.bearer_token).value_or(L"") + L"\r\n";
    bool const keeps_body = request.json_body && transfer.redirects == 0;
    if (keeps_body) headers += L"Content-Type: application/json\r\n";
    void* body = keeps_body ? const_cast<char*>(request.json_body->data()) : WINHTTP_NO_REQUEST_DATA;
    DWORD const length = keeps_body ? static_cast<DWORD>(request.json_body->size()) : 0;
    return ::WinHttpSendRequest(transfer.handle, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                static_cast<DWORD>(headers.size()), body, length, length, context);
}

void HttpClient::Impl::on_headers(Transfer& transfer)
{
    DWORD status = 0;
    DWORD size = sizeof status;
    ::WinHttpQueryHeaders(transfer.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    // The first field of that name, or with an index the one it names, which then moves on to the next.
    auto header = [&](DWORD which, DWORD* index = WINHTTP_NO_HEADER_INDEX) -> std::optional<std::wstring> {
        DWORD bytes = 0;
        ::WinHttpQueryHeaders(transfer.handle, which, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &bytes, index);
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
        std::wstring value(bytes / sizeof(wchar_t), L'\0');
        if (!::WinHttpQueryHeaders(transfer.handle, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &bytes, index))
            return std::nullopt;
        value.resize(bytes / sizeof(wchar_t));
        return value;
    };
    // Two different lengths leave the answer's end in doubt: whichever one WinHTTP framed it by, a
    // peer or a proxy in between may have used the other, so the answer is refused as malformed.
    // So is a length that is no number.
    std::optional<std::uint64_t> agreed;
    for (DWORD index = 0;;) {
        auto field = header(WINHTTP_QUERY_CONTENT_LENGTH, &index);
        if (!field && ::GetLastError() == ERROR_WINHTTP_HEADER_NOT_FOUND) break;
        auto const text = field ? to_utf8(*field) : std::nullopt;
        auto length = text ? content_length_value(*text) : std::nullopt;
        if (!length || (agreed && *agreed != *length)) {
            end(transfer, std::unexpected(failure_of(transfer)));
            return;
        }
        agreed = length;
    }

    if (is_followed_redirect(static_cast<long>(status))) {
        if (auto location = header(WINHTTP_QUERY_LOCATION)) {
            ++transfer.redirects;
            auto next = crack(resolve(*location, transfer.url));
            if (!next || !next->https || transfer.redirects > limits.max_redirects) {
                end(transfer, std::unexpected(ClientFailure::redirect(transfer.request.url)));
                return;
            }
            // The next hop is opened before the old handle closes, so its closing is not taken
            // for the transfer's end.
            HINTERNET old_handle = std::exchange(transfer.handle, nullptr);
            HINTERNET old_connection = std::exchange(transfer.connection, nullptr);
            transfer.url = std::move(*next);
            if (transfer.request.method == Method::post && status != 307 && status != 308)
                transfer.request.method = Method::get;
            bool const sent = open_hop(transfer);
            DWORD_PTR none = 0;
            ::WinHttpSetOption(old_handle, WINHTTP_OPTION_CONTEXT_VALUE, &none, sizeof none);
            ::WinHttpCloseHandle(old_handle);
            ::WinHttpCloseHandle(old_connection);
            if (!sent) end(transfer, std::unexpected(ClientFailure::redirect(transfer.request.url)));
            return;
        }
    }
    HttpResponse& response = transfer.head.emplace();
    response.status = static_cast<long>(status);
    if (auto type = header(WINHTTP_QUERY_CONTENT_TYPE)) response.content_type = to_utf8(*type);
    if (transfer.request.body_use == BodyUse::drop) {
        end(transfer, std::move(response));  // the status is all this request needs
        return;
    }
    if (!::WinHttpQueryDataAvailable(transfer.handle, nullptr)) end(transfer, std::unexpected(failure_of(transfer)));
}

void HttpClient::Impl::on_data_available(Transfer& transfer, DWORD available)
{
    if (available == 0) {
        end(transfer, std::move(*transfer.head));
        return;
    }
    if (transfer.head->body.size() + available > limits.max_body_bytes) {
        end(transfer, std::unexpected(ClientFailure::body()));
        return;
    }
    // WinHTTP bounds each send and receive; a body that keeps trickling in is bounded here.
    if (std::chrono::steady_clock::now() > transfer.deadline) {
        end(transfer, std::unexpected(failure_of(transfer)));
        return;
    }
    transfer.chunk.resize(available);
    if (!::WinHttpReadData(transfer.handle, transfer.chunk.data(), available, nullptr))
        end(transfer, std::unexpected(failure_of(transfer)));
}

void HttpClient::Impl::on_read(Transfer& transfer, DWORD got)
{
    transfer.head->body.append(transfer.chunk.data(), got);
    if (!::WinHttpQueryDataAvailable(transfer.handle, nullptr)) end(transfer, std::unexpected(failure_of(transfer)));
}

/// Records the outcome and closes the request; the transfer is handed back once WinHTTP says the
/// handle is closing, after which no callback for it can come.
void HttpClient::Impl::end(Transfer& transfer, HttpOutcome outcome)
{
    if (transfer.outcome) return;  // a late error after the transfer had ended
    transfer.outcome = std::move(outcome);
    if (transfer.handle) {
        ::WinHttpCloseHandle(transfer.handle);
    } else {
        on_closing(transfer, nullptr);
    }
}

void HttpClient::Impl::on_closing(Transfer& transfer, HINTERNET closed)
{
    if (closed != transfer.handle) return;  // an earlier hop's request
    if (transfer.connection) ::WinHttpCloseHandle(transfer.connection);
    auto outcome = transfer.outcome ? std::move(*transfer.outcome) : HttpOutcome(std::unexpected(failure_of(transfer)));
    auto done = std::move(transfer.done);
    {
        std::lock_guard lock(mutex);
        active.erase(&transfer);
        if (active.empty()) drained.notify_all();
    }
    delete &transfer;
    pool.post([done = std::move(done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
}

std::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::start(WorkerPool& pool, TransferLimits limits)
{
    auto impl = std::make_unique<Impl>(pool, limits);
    // No user agent of our own, the system's proxy settings, and asynchronous handles.
    impl->session = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!impl->session) return std::unexpected(std::string("the HTTP layer failed to initialise"));
    // Resolving and connecting take the connect time-out; WinHTTP bounds each send and each
    // receive by the exchange time-out, and the whole exchange is checked as the body arrives.
    int const connect_ms = timeout_ms(limits.connect_timeout);
    int const exchange_ms = timeout_ms(limits.exchange_timeout);
    ::WinHttpSetTimeouts(impl->session, connect_ms, connect_ms, exchange_ms, exchange_ms);
    if (::WinHttpSetStatusCallback(impl->session, on_status,
                                   WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES, 0)
        == WINHTTP_INVALID_STATUS_CALLBACK) {
        ::WinHttpCloseHandle(impl->session);
        return std::unexpected(std::string("the HTTP layer failed to initialise"));
    }
    return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) { }

HttpClient::~HttpClient()
{
    {
        // The core drops the client only once every command has answered; a transfer still
        // closing hands its outcome back first.
        std::unique_lock lock(m_impl->mutex);
        m_impl->stopping = true;
        m_impl->drained.wait(lock, [this] { return m_impl->active.empty(); });
    }
    ::WinHttpSetStatusCallback(m_impl->session, nullptr, 0, 0);
    ::WinHttpCloseHandle(m_impl->session);
}

void HttpClient::submit(HttpRequest request, Completion done)
{
    auto* transfer = new Transfer{};
    transfer->request = std::move(request);
    transfer->done = std::move(done);
    transfer->owner = m_impl.get();
    transfer->deadline = std::chrono::steady_clock::now() + m_impl->limits.exchange_timeout;
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->active.insert(transfer);
    }
    // A URL or a bearer token that is not UTF-8 has no UTF-16 form to send: refused before any
    // connection, as a request that cannot be built.
    auto const wide_url = to_utf16(transfer->request.url);
    auto url = wide_url ? crack(*wide_url) : std::nullopt;
    bool const token_fits = !transfer->request.bearer_token || to_utf16(*transfer->request.bearer_token);
    if (!url || !url->https || !token_fits) {
        m_impl->end(*transfer, std::unexpected(ClientFailure::builder()));
        return;
    }
    transfer->first_url = *url;
    transfer->url = std::move(*url);
    if (!m_impl->open_hop(*transfer))
        m_impl->end(*transfer, std::unexpected(ClientFailure::send(transfer->request.url)));
}

}  // namespace brisvane
