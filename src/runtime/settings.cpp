// The two service base URLs: from the environment, else the build's defaults, checked with
// libcurl's URL parser.
#include <cstdlib>
#include <memory>

#include <curl/curl.h>

#include "lib/core.hpp"

namespace brisvane {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct PartDeleter {
    void operator()(char* part) const { curl_free(part); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using UrlPart = std::unique_ptr<char, PartDeleter>;

std::optional<std::string> url_part(CURLU* url, CURLUPart which)
{
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || !raw)
        return std::nullopt;
    UrlPart part(raw);
    return std::string(part.get());
}

/// An absolute https URL of a service root: a host, no user info, path, query, fragment or final "/".
bool is_service_root(std::string const& value)
{
    UrlHandle url(curl_url());
    if (!url || value.empty() || value.back() == '/')
        return false;
    if (curl_url_set(url.get(), CURLUPART_URL, value.c_str(), 0) != CURLUE_OK)
        return false;
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    auto host = url_part(url.get(), CURLUPART_HOST);
    auto path = url_part(url.get(), CURLUPART_PATH);
    return scheme == "https" && host && !host->empty() && (!path || *path == "/")
           && !url_part(url.get(), CURLUPART_QUERY) && !url_part(url.get(), CURLUPART_FRAGMENT)
           && !url_part(url.get(), CURLUPART_USER);
}

std::expected<std::string, std::string> base_url(char const* variable, char const* fallback)
{
    char const* set = std::getenv(variable);
    std::string value = set ? set : fallback;
    if (is_service_root(value))
        return value;
    std::string source = set ? std::string(variable) : std::string("the built-in default for ") + variable;
    return std::unexpected(source + " is \"" + value
                           + "\", which is not an absolute https URL without path, query or trailing \"/\"");
}

}  // namespace

std::expected<Settings, std::string> settings_from_environment()
{
    auto knowledge = base_url("BRISVANE_KNOWLEDGE_URL", BRISVANE_DEFAULT_KNOWLEDGE_URL);
    if (!knowledge)
        return std::unexpected(knowledge.error());
    auto questions = base_url("BRISVANE_QUESTIONS_URL", BRISVANE_DEFAULT_QUESTIONS_URL);
    if (!questions)
        return std::unexpected(questions.error());
    return Settings{std::move(*knowledge), std::move(*questions)};
}

}  // namespace brisvane
