// practice-loadgen: HTTPS requests per second with a fresh TLS connection for every request (as the client
// makes them), N in flight at once, a bounded count. libcurl multi with FORBID_REUSE and FRESH_CONNECT.
//
// Usage: practice-loadgen --url URL [--cacert FILE] [--bearer TOKEN] [--concurrency N] [--requests N]
// Prints one line: "requests=N ok=N failed=N seconds=S rps=R".
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Settings {
    std::string url;
    std::string cacert;
    std::string bearer;
    long concurrency = 16;
    long requests = 2000;
};

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

bool parse(int argc, char** argv, Settings& settings) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--url") settings.url = value;
        else if (name == "--cacert") settings.cacert = value;
        else if (name == "--bearer") settings.bearer = value;
        else if (name == "--concurrency") settings.concurrency = std::strtol(value, nullptr, 10);
        else if (name == "--requests") settings.requests = std::strtol(value, nullptr, 10);
        else return false;
    }
    return argc % 2 == 1 && !settings.url.empty() && settings.concurrency > 0 && settings.requests > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    if (!parse(argc, argv, settings)) {
        std::fprintf(stderr, "usage: practice-loadgen --url URL [--cacert FILE] [--bearer TOKEN] "
                             "[--concurrency N] [--requests N]\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLM* multi = curl_multi_init();
    curl_slist* headers = nullptr;
    if (!settings.bearer.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + settings.bearer).c_str());

    long started = 0, ok = 0, failed = 0;
    auto add_one = [&] {
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, settings.url.c_str());
        if (!settings.cacert.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.cacert.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        // A TLS session ticket would skip the full handshake; the client never resumes one.
        curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
        curl_multi_add_handle(multi, easy);
        ++started;
    };

    auto begin = std::chrono::steady_clock::now();
    while (started < settings.concurrency && started < settings.requests) add_one();
    // Runs until every started transfer has been read back, so none finishing on the last turn goes uncounted.
    int running = 0;
    while (ok + failed < settings.requests) {
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            long status = 0;
            curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
            (message->data.result == CURLE_OK && status == 200) ? ++ok : ++failed;
            curl_multi_remove_handle(multi, message->easy_handle);
            curl_easy_cleanup(message->easy_handle);
            if (started < settings.requests) add_one();
        }
        if (ok + failed < settings.requests) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("requests=%ld ok=%ld failed=%ld seconds=%.3f rps=%.1f\n", ok + failed, ok, failed, seconds,
                (ok + failed) / seconds);
    curl_slist_free_all(headers);
    curl_multi_cleanup(multi);
    curl_global_cleanup();
    return failed == 0 ? 0 : 1;
}
