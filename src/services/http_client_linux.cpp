// The network thread: queued requests become easy handles on one multi handle; curl_multi_poll
// waits for sockets or a wake-up; a finished handle is judged by the phase in which it ended and
// its outcome is handed back to its task on the worker pool.
#include "services/http_client.hpp"

#include <cstdlib>
#include <deque>
#include <mutex>
#include <strings.h>
#include <thread>
#include <unordered_map>

#include <curl/curl.h>

namespace brisvane {
namespace {

// Answers are small JSON documents; anything past this is cut off as a failed body read.
constexpr std::size_t max_body_bytes = 16 * 1024 * 1024;
constexpr long connect_timeout_seconds = 30;
// Covers the whole exchange, from name lookup through redirects to the last body byte, so the 30
// seconds for connecting count towards these 120.
constexpr long exchange_timeout_seconds = 120;
constexpr long max_redirects = 10;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// The caller also wants a Location header before it treats the head as a hop. Statuses left out
// here, such as 300 and 304, count as final answers.
bool is_followed_redirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request on its way through the network thread. libcurl holds raw pointers to this object
// (private data and both callback arguments) and to its JSON body, so it lives on the heap and
// must not move or change its request while the easy handle is in use.
struct Transfer {
    HttpRequest request;
    HttpClient::Completion done;
    EasyHandle easy;
    HeaderList headers;
    std::string body;
    bool location_in_current_head = false;
    bool saw_redirect = false;   // a redirect head arrived, so a later failure is a redirect's
    bool head_received = false;  // the final response head arrived
    bool body_too_large = false;
};

// Called by libcurl once per header line, for the head of each hop as well as the last one. The
// blank line closing a head is where it is classed as interim, redirect or final. Returning
// anything other than the line's length makes libcurl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A status line opens a new head, so a Location seen in the previous one must not count.
        // After a 302 with Location, the following 200 starts again from false.
        transfer.location_in_current_head = false;
    } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
        transfer.location_in_current_head = true;
    } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status < 200)
            return line.size();  // an interim answer; the real head follows
        // A 302 without Location is nowhere to go, so it falls through and becomes the final
        // answer with status 302.
        if (is_followed_redirect(status) && transfer.location_in_current_head) {
            transfer.saw_redirect = true;
            return line.size();
        }
        // Must be set before the early return below: that return ends the transfer with a write
        // error, and judge accepts it as an answer only because this flag is set.
        transfer.head_received = true;
        if (transfer.request.body_use == BodyUse::drop)
            return 0;  // the status is all this request needs: stop without reading the body
    }
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    if (transfer.request.body_use == BodyUse::drop)
        return bytes;
    // Checked before appending, so the stored body never passes the limit: exactly 16777216 bytes
    // are accepted and one more is refused. Returning 0 aborts the transfer, which judge then
    // reports as a body failure.
    if (transfer.body.size() + bytes > max_body_bytes) {
        transfer.body_too_large = true;
        return 0;
    }
    transfer.body.append(data, bytes);
    return bytes;
}

/// Which phase a finished transfer ended in decides its failure text.
HttpOutcome judge(Transfer& transfer, CURLcode code)
{
    CURL* easy = transfer.easy.get();
    auto response = [&]() -> HttpOutcome {
        HttpResponse answer;
        // The status is passed on as it is; a 404 or 500 is still a response here, and judging it
        // is left to the caller.
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
        // The string belongs to the easy handle, so it is copied into the answer while the handle
        // still exists. It stays null when the server sent no Content-Type.
        char* type = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
            answer.content_type = type;
        answer.body = std::move(transfer.body);
        return answer;
    };
    // A peer that closes cleanly in the middle of the head ends the transfer without an error
    // code, so a whole answer is one whose final head arrived, not merely one that ended well.
    if (transfer.head_received && (code == CURLE_OK || transfer.request.body_use == BodyUse::drop))
        return response();
    auto const& url = transfer.request.url;
    if (code == CURLE_URL_MALFORMAT)
        return std::unexpected(ClientFailure::builder());
    // Tested before the redirect flag, because that flag stays set after a hop succeeds. A 302
    // followed by a 200 whose body breaks off is a body failure; a 302 whose target cannot be
    // reached has no final head and is a redirect failure.
    if (transfer.head_received || transfer.body_too_large)
        return std::unexpected(ClientFailure{ClientFailure::Kind::body, url});
    if (transfer.saw_redirect || code == CURLE_TOO_MANY_REDIRECTS)
        return std::unexpected(ClientFailure{ClientFailure::Kind::redirect, url});
    return std::unexpected(ClientFailure{ClientFailure::Kind::send, url});
}

struct TrustStore {
    std::optional<std::string> file;
    std::optional<std::string> dir;
};

// An unset variable and an empty one are treated alike: the field stays empty. It is read once,
// when the client starts, so later changes to the environment have no effect on it.
TrustStore trust_store_from_environment()
{
    TrustStore store;
    if (char const* file = std::getenv("SSL_CERT_FILE"); file && *file)
        store.file = file;
    if (char const* dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
        store.dir = dir;
    return store;
}

}  // namespace

// State shared between callers and the network thread. The mutex guards queued and stopping;
// active is touched by the network thread alone, and callers use multi only for curl_multi_wakeup,
// which libcurl allows from other threads. The pool is held by reference and must outlive the
// client.
struct HttpClient::Impl {
    Impl(WorkerPool& worker_pool, TrustStore trust_store, MultiHandle multi_handle)
        : pool(worker_pool), trust(std::move(trust_store)), multi(std::move(multi_handle))
    {
    }

    WorkerPool& pool;
    TrustStore trust;
    MultiHandle multi;
    std::mutex mutex;
    std::deque<std::unique_ptr<Transfer>> queued;
    bool stopping = false;
    // Keyed by the same raw pointer that is stored as the handle's private data, which is how a
    // finished easy handle finds its owner again.
    std::unordered_map<Transfer*, std::unique_ptr<Transfer>> active;
    std::jthread thread;

    bool configure(Transfer& transfer);
    void run();
    void admit_queued();
    void collect_finished();
    void finish(std::unique_ptr<Transfer> transfer, HttpOutcome outcome);
};

// Builds the easy handle for one request. False means it could not be created, the URL was not
// accepted or a header line could not be allocated; the caller then fails the request without
// sending it.
bool HttpClient::Impl::configure(Transfer& transfer)
{
    transfer.easy.reset(curl_easy_init());
    CURL* easy = transfer.easy.get();
    if (!easy)
        return false;
    auto const& request = transfer.request;
    bool ok = curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    // Every call gets its own connection: none is taken from or left in the cache.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, exchange_timeout_seconds);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // With neither variable set, libcurl's built-in trust locations stay in force. With just one
    // set, the null for the other clears its built-in default, so only the named location is used.
    if (trust.file || trust.dir) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, trust.file ? trust.file->c_str() : nullptr);
        curl_easy_setopt(easy, CURLOPT_CAPATH, trust.dir ? trust.dir->c_str() : nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

    curl_slist* headers = nullptr;
    auto add = [&](std::string const& line) {
        // On failure curl_slist_append returns null and leaves the old list intact, so headers
        // keeps its value and the lines added so far are still freed later.
        curl_slist* grown = curl_slist_append(headers, line.c_str());
        if (!grown)
            ok = false;
        else
            headers = grown;
    };
    // A custom Authorization header is only ever sent to the host of the request: libcurl drops
    // it when a redirect leads to another host, port or scheme (no CURLOPT_UNRESTRICTED_AUTH).
    if (request.bearer_token)
        add("Authorization: Bearer " + *request.bearer_token);
    if (request.json_body) {
        add("Content-Type: application/json");
        add("Expect:");  // no 100-continue round trip for larger bodies
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
        // libcurl keeps this pointer without copying the data, so the string must stay in the
        // transfer until the handle is done. The explicit size means no terminating zero is looked
        // for.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.json_body->data());
    }
    switch (request.method) {
    case Method::get: curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L); break;
    case Method::post:
        // Without a size of zero, libcurl would ask its read callback for a body to post.
        if (!request.json_body)
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        break;
    // Setting the post fields above already selected a POST with a body; this replaces only the
    // verb on the request line.
    case Method::patch: curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PATCH"); break;
    }
    transfer.headers.reset(headers);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    return ok;
}

// Takes the whole queue in one swap, so the lock is not held during handle set-up and submit is
// not kept waiting.
void HttpClient::Impl::admit_queued()
{
    std::deque<std::unique_ptr<Transfer>> batch;
    {
        std::lock_guard lock(mutex);
        batch.swap(queued);
    }
    for (auto& transfer : batch) {
        if (!configure(*transfer) || curl_multi_add_handle(multi.get(), transfer->easy.get()) != CURLM_OK) {
            auto url = transfer->request.url;
            finish(std::move(transfer), std::unexpected(ClientFailure{ClientFailure::Kind::send, url}));
            continue;
        }
        Transfer* key = transfer.get();
        active.emplace(key, std::move(transfer));
    }
}

void HttpClient::Impl::collect_finished()
{
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        Transfer* key = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &key);
        // Read before the handle is removed, since removal invalidates the message.
        CURLcode code = message->data.result;
        curl_multi_remove_handle(multi.get(), message->easy_handle);
        auto found = active.find(key);
        if (found == active.end())
            continue;
        auto transfer = std::move(found->second);
        active.erase(found);
        // Judging needs the easy handle for the status and content type, so it comes before finish
        // destroys the transfer.
        auto outcome = judge(*transfer, code);
        finish(std::move(transfer), std::move(outcome));
    }
}

void HttpClient::Impl::finish(std::unique_ptr<Transfer> transfer, HttpOutcome outcome)
{
    // Moved out first because the next line destroys the transfer that holds it. The completion
    // runs on the pool, so a slow one cannot hold up other transfers.
    auto done = std::move(transfer->done);
    transfer.reset();  // the connection closes here, before the task goes on
    pool.post([done = std::move(done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
}

void HttpClient::Impl::run()
{
    for (;;) {
        admit_queued();
        {
            std::lock_guard lock(mutex);
            if (stopping)
                break;
        }
        int running = 0;
        curl_multi_perform(multi.get(), &running);
        collect_finished();
        // Sleeps until a socket is ready, a wake-up comes or a second has passed. A wake-up sent
        // before this call is remembered and makes it return at once, so a request queued since
        // admit_queued is not left waiting.
        curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    // Picks up requests queued between the last admission and the stop check, so that they too get
    // an outcome instead of being dropped.
    admit_queued();
    for (auto& [key, transfer] : active) {
        curl_multi_remove_handle(multi.get(), transfer->easy.get());
        auto url = transfer->request.url;
        finish(std::move(transfer), std::unexpected(ClientFailure{ClientFailure::Kind::send, url}));
    }
    active.clear();
}

std::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::start(WorkerPool& pool)
{
    // A function-local static, so the global set-up runs once per process even if several clients
    // start at the same time, and later calls see the same result.
    static CURLcode const global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK)
        return std::unexpected(std::string("the HTTP layer failed to initialise: ") + curl_easy_strerror(global));
    MultiHandle multi(curl_multi_init());
    if (!multi)
        return std::unexpected(std::string("the HTTP layer failed to initialise"));
    auto impl = std::make_unique<Impl>(pool, trust_store_from_environment(), std::move(multi));
    Impl* raw = impl.get();
    // Started only once Impl is fully built. The raw pointer stays valid when the unique_ptr is
    // moved into the client, as the object itself does not move.
    raw->thread = std::jthread([raw] { raw->run(); });
    return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// Unfinished requests are completed with a send failure by the network thread before it ends. The
// join must come before the members are destroyed, because that thread uses them until its last
// step.
HttpClient::~HttpClient()
{
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
    }
    curl_multi_wakeup(m_impl->multi.get());
    m_impl->thread.join();
}

void HttpClient::submit(HttpRequest request, Completion done)
{
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->done = std::move(done);
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->queued.push_back(std::move(transfer));
    }
    // Cuts the current poll short; without it a new request could wait up to a second.
    curl_multi_wakeup(m_impl->multi.get());
}

}  // namespace brisvane
