// The network thread: queued requests become easy handles on one multi handle; curl_multi_poll
// waits for sockets or a wake-up; a finished handle is judged by the phase in which it ended and
// its outcome is handed back to its task on the worker pool. A pool of no threads (the command-line
// program's) has no network thread: the thread serving the pool takes the network's turns between
// its jobs.
//
// Calls share what makes a connection cheap and nothing a request depends on. The multi handle
// keeps finished connections for the next request to the same scheme, host and port, and one
// share handle keeps TLS sessions for resuming a handshake with the same peer; both live on this
// thread only. Nothing else is carried over: no cookie engine, no HTTP authentication state, no
// cached credential. Every request still carries exactly its own method, headers and body, and
// HTTP/1.1 keeps no state on a connection between one exchange and the next, so an answer cannot
// depend on which connection carried its request. A resumed TLS session is bound to the key of a
// peer whose certificate was verified in full when the session was made, for that same host name.
#include "http/http_client.hpp"

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <strings.h>
#include <thread>
#include <tuple>
#include <unordered_map>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace brisvane {
namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ShareDeleter {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
struct StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;
using StorePointer = std::unique_ptr<X509_STORE, StoreDeleter>;

/// The certificates every connection trusts, read once for all of them: decoding a system trust
/// store costs more client CPU than the rest of a handshake. The peer's certificate is still
/// verified against them in every full handshake. SSL_CERT_FILE and SSL_CERT_DIR, when set, name
/// the only sources; otherwise libcurl's built-in file and directory are used, as libcurl would.
class TrustAnchors {
public:
    static TrustAnchors from_environment()
    {
        TrustAnchors anchors;
        char const* file = std::getenv("SSL_CERT_FILE");
        char const* dir = std::getenv("SSL_CERT_DIR");
        if ((file && *file) || (dir && *dir)) {
            if (file && *file) anchors.m_file = file;
            if (dir && *dir) anchors.m_dir = dir;
            return anchors;
        }
        curl_version_info_data const* built_in = curl_version_info(CURLVERSION_NOW);
        if (built_in->cainfo) anchors.m_file = built_in->cainfo;
        if (built_in->capath) anchors.m_dir = built_in->capath;
        anchors.m_library_default = !anchors.m_file && !anchors.m_dir;
        return anchors;
    }

    /// The loaded store, or null when it cannot be read (tried again on the next connection).
    X509_STORE* store()
    {
        if (!m_store) m_store = load();
        return m_store.get();
    }

private:
    StorePointer load() const
    {
        StorePointer store(X509_STORE_new());
        if (!store) return nullptr;
        if (m_library_default && X509_STORE_set_default_paths(store.get()) != 1) return nullptr;
        if (m_file && X509_STORE_load_file(store.get(), m_file->c_str()) != 1) return nullptr;
        if (m_dir && X509_STORE_load_path(store.get(), m_dir->c_str()) != 1) return nullptr;
        // The flags libcurl sets on the stores it builds itself.
        X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
        return store;
    }

    std::optional<std::string> m_file;
    std::optional<std::string> m_dir;
    bool m_library_default = false;
    StorePointer m_store;
};

CURLcode use_trust_anchors(CURL*, void* ssl_context, void* user)
{
    X509_STORE* store = static_cast<TrustAnchors*>(user)->store();
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), store);
    return CURLE_OK;
}

/// The HTTP/1 connections the multi handle keeps between requests, by the addresses that name
/// them, so that a request about to go out on one can tell whether it was used before.
struct IdleConnections {
    using Key = std::tuple<std::string, long, long>;  // peer address, peer port, local port
    std::map<Key, curl_socket_t> sockets;

    void forget(curl_socket_t socket)
    {
        std::erase_if(sockets, [&](auto const& entry) { return entry.second == socket; });
    }
};

/// libcurl closes every socket through here, so a closed connection leaves the idle list.
int close_socket(void* user, curl_socket_t socket)
{
    static_cast<IdleConnections*>(user)->forget(socket);
    return ::close(socket);
}

/// A kept connection is fit for a request only while nothing has arrived on it: after a complete
/// answer the peer has nothing to say until asked, so readable data, an end of stream or an error
/// means it has closed, reset or spoken out of turn.
bool is_quiet(curl_socket_t socket)
{
    pollfd watch{socket, POLLIN | POLLRDHUP, 0};
    return ::poll(&watch, 1, 0) == 0;
}

struct Transfer {
    HttpRequest request;
    HttpClient::Completion done;
    EasyHandle easy;
    HeaderList headers;
    IdleConnections* idle = nullptr;
    std::string body;
    bool location_in_current_head = false;
    std::optional<std::uint64_t> content_length;  // of the current head, once one has been read
    bool saw_redirect = false;  // a redirect head arrived, so a later failure is a redirect's
    bool head_received = false;  // the final response head arrived
    bool body_too_large = false;
    int requests_sent = 0;  // the original request and the redirects followed
    bool awaiting_answer = false;  // the last request went out and no status line came back yet
    bool stale_connection = false;  // stopped before sending: the kept connection had closed
    bool retried = false;  // already restarted once on a fresh connection
    std::size_t max_body_bytes = 0;  // past this the body is cut off as a failed read
};

/// Runs just before each request goes out on its connection, fresh or kept. It refuses to send
/// again a request that went out with no answer: libcurl would resend one whose kept connection
/// died, but the peer may have read it and acted. It refuses to send on a kept connection that
/// has closed meanwhile; nothing has gone out then, so the transfer may start once more.
int before_request(void* user, char* peer_address, char*, int peer_port, int local_port)
{
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.awaiting_answer) return CURL_PREREQFUNC_ABORT;
    auto kept = transfer.idle->sockets.find({peer_address, peer_port, local_port});
    if (kept != transfer.idle->sockets.end() && !is_quiet(kept->second)) {
        transfer.stale_connection = true;
        return CURL_PREREQFUNC_ABORT;
    }
    ++transfer.requests_sent;
    transfer.awaiting_answer = true;
    return CURL_PREREQFUNC_OK;
}

/// Whether a Content-Length line agrees with those before it in the same head. Two different
/// lengths leave the answer's end in doubt: whichever one the client picked, a peer or a proxy in
/// between may have framed it by the other, so the answer is refused as malformed.
bool content_length_agrees(Transfer& transfer, std::string_view line)
{
    auto length = content_length_value(line.substr(15));
    if (!length || (transfer.content_length && *transfer.content_length != *length)) return false;
    transfer.content_length = length;
    return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        transfer.location_in_current_head = false;
        transfer.content_length.reset();
        transfer.awaiting_answer = false;
    } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
        transfer.location_in_current_head = true;
    } else if (line.size() >= 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
        if (!transfer.head_received && !content_length_agrees(transfer, line))
            return 0;  // stops the transfer before its head is complete: a malformed answer
    } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status < 200) return line.size();  // an interim answer; the real head follows
        if (is_followed_redirect(status) && transfer.location_in_current_head) {
            transfer.saw_redirect = true;
            return line.size();
        }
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
    if (transfer.request.body_use == BodyUse::drop) return bytes;
    if (transfer.body.size() + bytes > transfer.max_body_bytes) {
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
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
        char* type = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) answer.content_type = type;
        answer.body = std::move(transfer.body);
        return answer;
    };
    // A peer that closes cleanly in the middle of the head ends the transfer without an error
    // code, so a whole answer is one whose final head arrived, not merely one that ended well.
    if (transfer.head_received && (code == CURLE_OK || transfer.request.body_use == BodyUse::drop)) return response();
    auto const& url = transfer.request.url;
    if (code == CURLE_URL_MALFORMAT) return std::unexpected(ClientFailure::builder());
    return std::unexpected(ClientFailure::of_transfer(url, transfer.head_received || transfer.body_too_large,
                                                      transfer.saw_redirect || code == CURLE_TOO_MANY_REDIRECTS));
}

}  // namespace

/// The running half of the client: the network thread and what only it touches (or, without
/// that thread, the thread serving the pool).
struct Network {
    Network(WorkerPool& worker_pool, TrustAnchors trust_anchors, ShareHandle session_share, MultiHandle multi_handle,
            TransferLimits transfer_limits)
            : pool(worker_pool), trust(std::move(trust_anchors)), sessions(std::move(session_share)),
              multi(std::move(multi_handle)), limits(transfer_limits)
    {
    }

    WorkerPool& pool;
    // Declared before the multi handle, which uses them until it is cleaned up.
    TrustAnchors trust;
    IdleConnections idle;
    ShareHandle sessions;
    MultiHandle multi;
    TransferLimits limits;
    std::mutex mutex;
    std::deque<std::unique_ptr<Transfer>> queued;
    bool stopping = false;
    std::unordered_map<Transfer*, std::unique_ptr<Transfer>> active;
    std::jthread thread;

    bool configure(Transfer& transfer);
    /// One turn: admit the queued transfers, move the active ones on, hand back the finished
    /// ones, then wait up to a second for a socket or a wake-up.
    void round();
    /// The network thread's loop, until told to stop.
    void run();
    /// A round on a thread that serves a pool of no threads, in place of the network thread.
    void round_on_caller();
    /// Fails every transfer still queued or in flight as a send failure.
    void fail_remaining();
    void admit_queued();
    void collect_finished();
    void remember_kept_connection(CURL* easy);
    bool restart_on_fresh_connection(Transfer& transfer);
    void finish(std::unique_ptr<Transfer> transfer, HttpOutcome outcome);
};

bool Network::configure(Transfer& transfer)
{
    transfer.easy.reset(curl_easy_init());
    CURL* easy = transfer.easy.get();
    if (!easy) return false;
    auto const& request = transfer.request;
    bool ok = curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_SHARE, sessions.get());
    transfer.idle = &idle;
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, before_request);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &idle);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, limits.max_redirects);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.exchange_timeout.count()));
    transfer.max_body_bytes = limits.max_body_bytes;
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl reads no trust store of its own; every connection is handed the one loaded once.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, use_trust_anchors);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &trust);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

    curl_slist* headers = nullptr;
    auto add = [&](std::string const& line) {
        curl_slist* grown = curl_slist_append(headers, line.c_str());
        if (!grown)
            ok = false;
        else
            headers = grown;
    };
    // A custom Authorization header is only ever sent to the host of the request: libcurl drops
    // it when a redirect leads to another host, port or scheme (no CURLOPT_UNRESTRICTED_AUTH).
    if (request.bearer_token) add("Authorization: Bearer " + *request.bearer_token);
    if (request.json_body) {
        add("Content-Type: application/json");
        add("Expect:");  // no 100-continue round trip for larger bodies
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.json_body->data());
    }
    switch (request.method) {
    case Method::get: curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L); break;
    case Method::post:
        if (!request.json_body) curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        break;
    case Method::patch: curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PATCH"); break;
    }
    transfer.headers.reset(headers);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    return ok;
}

void Network::admit_queued()
{
    std::deque<std::unique_ptr<Transfer>> batch;
    {
        std::lock_guard lock(mutex);
        batch.swap(queued);
    }
    for (auto& transfer : batch) {
        if (!configure(*transfer) || curl_multi_add_handle(multi.get(), transfer->easy.get()) != CURLM_OK) {
            auto url = transfer->request.url;
            finish(std::move(transfer), std::unexpected(ClientFailure::send(url)));
            continue;
        }
        Transfer* key = transfer.get();
        active.emplace(key, std::move(transfer));
    }
}

void Network::collect_finished()
{
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* key = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &key);
        CURLcode code = message->data.result;
        if (code == CURLE_OK) remember_kept_connection(message->easy_handle);
        curl_multi_remove_handle(multi.get(), message->easy_handle);
        auto found = active.find(key);
        if (found == active.end()) continue;
        if (code == CURLE_ABORTED_BY_CALLBACK && restart_on_fresh_connection(*found->second)) continue;
        auto transfer = std::move(found->second);
        active.erase(found);
        auto outcome = judge(*transfer, code);
        finish(std::move(transfer), std::move(outcome));
    }
}

/// A connection that libcurl keeps after a transfer goes on the idle list, HTTP/1 only: an
/// HTTP/2 connection may carry frames of its own at any time and has its own liveness checks.
void Network::remember_kept_connection(CURL* easy)
{
    curl_socket_t socket = CURL_SOCKET_BAD;
    long version = 0, peer_port = 0, local_port = 0;
    char* peer_address = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD
        || curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK
        || (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1)
        || curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &peer_address) != CURLE_OK || !peer_address
        || curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &peer_port) != CURLE_OK
        || curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &local_port) != CURLE_OK)
        return;
    idle.forget(socket);
    idle.sockets[{peer_address, peer_port, local_port}] = socket;
}

/// A transfer stopped before its first request went out, because the kept connection it was
/// given had closed, starts once more on a connection of its own. Nothing of it reached the peer.
bool Network::restart_on_fresh_connection(Transfer& transfer)
{
    if (!transfer.stale_connection || transfer.retried || transfer.requests_sent > 0) return false;
    transfer.stale_connection = false;
    transfer.retried = true;
    curl_easy_setopt(transfer.easy.get(), CURLOPT_FRESH_CONNECT, 1L);
    return curl_multi_add_handle(multi.get(), transfer.easy.get()) == CURLM_OK;
}

void Network::finish(std::unique_ptr<Transfer> transfer, HttpOutcome outcome)
{
    auto done = std::move(transfer->done);
    transfer.reset();
    pool.post([done = std::move(done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
}

void Network::round()
{
    admit_queued();
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    collect_finished();
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
}

void Network::fail_remaining()
{
    admit_queued();
    for (auto& [key, transfer] : active) {
        curl_multi_remove_handle(multi.get(), transfer->easy.get());
        auto url = transfer->request.url;
        finish(std::move(transfer), std::unexpected(ClientFailure::send(url)));
    }
    active.clear();
}

namespace {

// libcurl leaves SIGPIPE to the application when told to use no signals. A peer that hangs up
// while a request is being written must end that transfer, not the process: held back on the
// thread that writes to sockets, the signal stays pending and the write fails with EPIPE.
sigset_t broken_pipe_signal()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

}  // namespace

void Network::run()
{
    auto const pipe_signal = broken_pipe_signal();
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    pthread_setname_np(pthread_self(), "brisvane-http");
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (stopping) break;
        }
        round();
    }
    fail_remaining();
}

void Network::round_on_caller()
{
    // The thread is the caller's: SIGPIPE is held back for the round only, and one the round
    // raised is taken off before the caller's mask returns.
    auto const pipe_signal = broken_pipe_signal();
    sigset_t caller_mask;
    sigset_t pending;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &caller_mask);
    sigpending(&pending);
    bool const pending_before = sigismember(&pending, SIGPIPE) == 1;
    round();
    sigpending(&pending);
    if (!pending_before && sigismember(&pending, SIGPIPE) == 1) {
        timespec const now{};
        sigtimedwait(&pipe_signal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
}

namespace {

/// Starts libcurl and its handles, and the network thread unless the pool's serving thread can
/// carry the network between its jobs (a pool of no threads: a process that runs one command and
/// waits for it, where handing each transfer to a thread and back only adds wake-ups).
std::expected<std::unique_ptr<Network>, std::string> start_network(WorkerPool& pool, TransferLimits limits)
{
    static CURLcode const global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK)
        return std::unexpected(std::string("the HTTP layer failed to initialise: ") + curl_easy_strerror(global));
    MultiHandle multi(curl_multi_init());
    ShareHandle sessions(curl_share_init());
    if (!multi || !sessions
        || curl_share_setopt(sessions.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
        return std::unexpected(std::string("the HTTP layer failed to initialise"));
    auto network = std::make_unique<Network>(pool, TrustAnchors::from_environment(), std::move(sessions),
                                             std::move(multi), limits);
    Network* raw = network.get();
    if (pool.set_idle_work({[raw] { raw->round_on_caller(); }, [raw] { curl_multi_wakeup(raw->multi.get()); }}))
        return network;
    raw->thread = std::jthread([raw] { raw->run(); });
    return network;
}

}  // namespace

/// The network starts with the first request: a run that sends none (the app waiting at its
/// sign-in screen) neither starts libcurl's TLS stack nor holds a thread for it: about 2.5 MiB.
struct HttpClient::Impl {
    Impl(WorkerPool& worker_pool, TransferLimits transfer_limits) : pool(worker_pool), limits(transfer_limits) { }

    WorkerPool& pool;
    TransferLimits limits;
    std::once_flag once;
    std::unique_ptr<Network> network;  ///< written once, under `once`

    Network* running()
    {
        std::call_once(once, [this] {
            if (auto started = start_network(pool, limits)) network = std::move(*started);
        });
        return network.get();
    }
};

std::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::start(WorkerPool& pool, TransferLimits limits)
{
    // OpenSSL's exit handler only frees its global state, which the end of the process frees
    // anyway: a command-line run spent about 4 % of its instructions there. Asked before anything
    // starts OpenSSL (libcurl, or the token files' cipher), as its first start decides whether
    // the handler is registered.
    static bool const openssl_started = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    if (!openssl_started)
        return std::unexpected(std::string("the HTTP layer failed to initialise: OpenSSL did not start"));
    return std::unique_ptr<HttpClient>(new HttpClient(std::make_unique<Impl>(pool, limits)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) { }

HttpClient::~HttpClient()
{
    auto* network = m_impl->network.get();
    if (!network) return;
    if (!network->thread.joinable()) {
        m_impl->pool.end_idle_work();
        network->fail_remaining();
        return;
    }
    {
        std::lock_guard lock(network->mutex);
        network->stopping = true;
    }
    curl_multi_wakeup(network->multi.get());
    network->thread.join();
}

void HttpClient::submit(HttpRequest request, Completion done)
{
    auto* network = m_impl->running();
    if (!network) {
        // libcurl could not start: nothing can be sent.
        m_impl->pool.post([done = std::move(done), url = std::move(request.url)]() mutable {
            done(std::unexpected(ClientFailure::send(std::move(url))));
        });
        return;
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->done = std::move(done);
    {
        std::lock_guard lock(network->mutex);
        network->queued.push_back(std::move(transfer));
    }
    curl_multi_wakeup(network->multi.get());
}

}  // namespace brisvane
