// What every service call needs: the two base URLs and the HTTPS client that carries requests.
#pragma once

#include "http/http_client.hpp"
#include "runtime/settings.hpp"

namespace brisvane {

struct ServiceContext {
    Settings settings;
    HttpClient& http;
};

}  // namespace brisvane
