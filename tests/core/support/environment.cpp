// Keeps the core's tests away from the user's own configuration and keyring: the key that
// protects token files lives under a private temporary XDG_CONFIG_HOME, and the test CA is the
// only trust store.
#include <cstdlib>
#include <filesystem>

#include "support/test_peer.hpp"

namespace {

struct IsolatedEnvironment {
    IsolatedEnvironment()
    {
        char pattern[] = "/tmp/brisvane-core-tests-XXXXXX";
        home = mkdtemp(pattern);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("SSL_CERT_DIR");
    }
    ~IsolatedEnvironment()
    {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    std::filesystem::path home;
};

IsolatedEnvironment const isolated;

}  // namespace
