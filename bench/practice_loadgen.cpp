// practice-loadgen: HTTPS requests per second with a fresh TLS connection for every request (as the client
// makes them), N in flight at once, a bounded count. libcurl multi with FORBID_REUSE and FRESH_CONNECT.
//
// Usage: practice-loadgen (--url URL | --mix FILE) [--cacert FILE] [--bearer TOKEN] [--concurrency N]
//                         [--requests N | --seconds S] [--keep-alive 1] [--bearers FILE]
// A mix file holds one request per line, "STATUS METHOD URL [BODY]", taken in turn; a request counts as ok
// when it gets that status (200 for --url). --keep-alive 1 reuses connections instead. --bearers names a file
// of tokens, one a line: the request in the k-th of the N places in flight carries the k-th token, so with as
// many tokens as places no two requests of one account are ever in flight together (one student per place).
// Prints one line: "requests=N ok=N failed=N seconds=S rps=R".
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Planned {
    long status = 200;
    std::string method = "GET";
    std::string url;
    std::string body;
};

struct Settings {
    std::vector<Planned> mix;
    std::string cacert;
    std::vector<std::string> bearers;
    long concurrency = 16;
    long requests = 2000;
    double seconds = 0;
    bool keep_alive = false;
};

bool read_mix(char const* path, std::vector<Planned>& mix)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Planned planned;
        if (!(fields >> planned.status >> planned.method >> planned.url)) continue;
        std::getline(fields >> std::ws, planned.body);
        mix.push_back(planned);
    }
    return !mix.empty();
}

size_t discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

bool parse(int argc, char** argv, Settings& settings)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        char const* value = argv[i + 1];
        if (name == "--url")
            settings.mix.push_back({200, "GET", value, {}});
        else if (name == "--mix") {
            if (!read_mix(value, settings.mix)) return false;
        } else if (name == "--seconds")
            settings.seconds = std::strtod(value, nullptr);
        else if (name == "--keep-alive")
            settings.keep_alive = std::strcmp(value, "1") == 0;
        else if (name == "--cacert")
            settings.cacert = value;
        else if (name == "--bearer")
            settings.bearers = {value};
        else if (name == "--bearers") {
            std::ifstream in(value);
            settings.bearers.clear();
            for (std::string token; std::getline(in, token);)
                if (!token.empty()) settings.bearers.push_back(token);
            if (settings.bearers.empty()) return false;
        } else if (name == "--concurrency")
            settings.concurrency = std::strtol(value, nullptr, 10);
        else if (name == "--requests")
            settings.requests = std::strtol(value, nullptr, 10);
        else
            return false;
    }
    if (settings.seconds > 0) settings.requests = -1;
    return argc % 2 == 1 && !settings.mix.empty() && settings.concurrency > 0
           && (settings.requests > 0 || settings.seconds > 0);
}

// One of the places for a request in flight, with the headers its requests carry.
struct Place {
    curl_slist* headers = nullptr;
    Planned const* planned = nullptr;
};

}  // namespace

int main(int argc, char** argv)
{
    Settings settings;
    if (!parse(argc, argv, settings)) {
        std::fprintf(stderr, "usage: practice-loadgen (--url URL | --mix FILE) [--cacert FILE] [--bearer TOKEN] "
                             "[--concurrency N] [--requests N | --seconds S] [--keep-alive 1] [--bearers FILE]\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLM* multi = curl_multi_init();
    std::vector<Place> places(static_cast<std::size_t>(settings.concurrency));
    std::vector<Place*> free_places;
    for (std::size_t i = 0; i < places.size(); ++i) {
        if (!settings.bearers.empty()) {
            std::string const& token = settings.bearers[i % settings.bearers.size()];
            places[i].headers = curl_slist_append(places[i].headers, ("Authorization: Bearer " + token).c_str());
        }
        places[i].headers = curl_slist_append(places[i].headers, "Content-Type: application/json");
        free_places.push_back(&places[places.size() - 1 - i]);
    }

    long started = 0, ok = 0, failed = 0;
    auto begin = std::chrono::steady_clock::now();
    auto more_to_start = [&] {
        if (settings.requests > 0) return started < settings.requests;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() < settings.seconds;
    };
    auto add_one = [&] {
        CURL* easy = curl_easy_init();
        const Planned& planned = settings.mix[static_cast<std::size_t>(started) % settings.mix.size()];
        Place* place = free_places.back();
        free_places.pop_back();
        place->planned = &planned;
        curl_easy_setopt(easy, CURLOPT_URL, planned.url.c_str());
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, planned.method.c_str());
        if (!planned.body.empty()) curl_easy_setopt(easy, CURLOPT_POSTFIELDS, planned.body.c_str());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, place);
        if (!settings.cacert.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.cacert.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, place->headers);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, settings.keep_alive ? 0L : 1L);
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, settings.keep_alive ? 0L : 1L);
        // A TLS session ticket would skip the full handshake; the client never resumes one.
        curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
        curl_multi_add_handle(multi, easy);
        ++started;
    };

    while (started < settings.concurrency && more_to_start())
        add_one();
    // Runs until every started transfer has been read back, so none finishing on the last turn goes uncounted.
    int running = 0;
    while (ok + failed < started) {
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            long status = 0;
            curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
            Place* place = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &place);
            Planned const* planned = place->planned;
            free_places.push_back(place);
            if (message->data.result == CURLE_OK && status == planned->status) {
                ++ok;
            } else {
                ++failed;
                std::fprintf(stderr, "%s %s: %s, status %ld\n", planned->method.c_str(), planned->url.c_str(),
                             curl_easy_strerror(message->data.result), status);
            }
            curl_multi_remove_handle(multi, message->easy_handle);
            curl_easy_cleanup(message->easy_handle);
            if (more_to_start()) add_one();
        }
        if (ok + failed < started) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("requests=%ld ok=%ld failed=%ld seconds=%.3f rps=%.1f\n", ok + failed, ok, failed, seconds,
                (ok + failed) / seconds);
    for (Place& place : places)
        curl_slist_free_all(place.headers);
    curl_multi_cleanup(multi);
    curl_global_cleanup();
    return failed == 0 ? 0 : 1;
}
