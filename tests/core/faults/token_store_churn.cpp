// token_store_churn DIR: stores two alternating token pairs into DIR for ever, so that a test
// can kill it at any moment of a store.
#include <cstdio>
#include <string>

#include "auth/token_store.hpp"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: token_store_churn DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    for (unsigned long round = 0;; ++round) {
        char const* tag = round % 2 ? "new" : "old";
        if (!brisvane::auth::store_refresh_token(dir, std::string("refresh-") + tag)
            || !brisvane::auth::store_access_token(dir, std::string("access-") + tag)) {
            std::fprintf(stderr, "token_store_churn: a store failed\n");
            return 1;
        }
    }
}
