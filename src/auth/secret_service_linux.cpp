// The Secret Service through libsecret. Every call carries a deadline: a service that does not
// answer (no keyring daemon, a locked keyring waiting on a prompt) must not stall a command.
// libsecret (and the GLib it pulls in) is loaded only when a session bus makes the call possible,
// so programs that never reach the keyring do not pay for loading it at start.
#include "auth/secret_service_linux.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <libsecret/secret.h>

#include "brisvane/identity.hpp"
#include "runtime/loaded_library.hpp"

namespace brisvane::auth {
namespace {

/// How long a Secret Service call may take before it is given up: long enough for a local
/// keyring daemon, short enough that a command waiting on it still feels immediate.
constexpr std::chrono::milliseconds secret_service_deadline{1000};

/// The few libsecret and GLib functions used here, looked up once.
struct Libsecret {
    decltype(&g_cancellable_new) cancellable_new;
    decltype(&g_cancellable_cancel) cancellable_cancel;
    decltype(&g_object_unref) object_unref;
    decltype(&g_error_free) error_free;
    decltype(&secret_password_lookup_sync) password_lookup_sync;
    decltype(&secret_password_store_sync) password_store_sync;
    decltype(&secret_password_free) password_free;
};

std::expected<Libsecret, std::string> load_libsecret()
{
    auto library = LoadedLibrary::open("libsecret-1.so.0");
    if (!library) return std::unexpected("libsecret could not be loaded: " + library.error());
    Libsecret api{};
    std::string missing;
    auto take = [&]<class F>(F*& slot, char const* name) {
        auto function = library->function<F>(name);
        if (function)
            slot = *function;
        else if (missing.empty())
            missing = function.error();
    };
    take(api.cancellable_new, "g_cancellable_new");
    take(api.cancellable_cancel, "g_cancellable_cancel");
    take(api.object_unref, "g_object_unref");
    take(api.error_free, "g_error_free");
    take(api.password_lookup_sync, "secret_password_lookup_sync");
    take(api.password_store_sync, "secret_password_store_sync");
    take(api.password_free, "secret_password_free");
    if (!missing.empty()) return std::unexpected("libsecret is incomplete: " + missing);
    return api;
}

std::expected<Libsecret, std::string> const& libsecret()
{
    static auto const api = load_libsecret();
    return api;
}

SecretSchema const* key_schema()
{
    static const SecretSchema schema = [] {
        // The name finds the keys stored before: it stays the app's identifier and ".TokenKey".
        static const std::string name = std::string(identity::app_identifier) + ".TokenKey";
        SecretSchema s{};
        s.name = name.c_str();
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"location", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

/// A GCancellable that cancels itself when the deadline passes before the object is destroyed.
class CancelAfterDeadline {
public:
    explicit CancelAfterDeadline(Libsecret const& api) : m_api(api), m_cancellable(api.cancellable_new())
    {
        try {
            m_timer = std::thread([this] {
                std::unique_lock lock(m_mutex);
                if (!m_finished.wait_for(lock, secret_service_deadline, [this] { return m_done; })) {
                    m_api.cancellable_cancel(m_cancellable);
                }
            });
        } catch (std::system_error const&) {
            m_api.cancellable_cancel(m_cancellable);  // a call that cannot be bounded is not made at all
        }
    }
    CancelAfterDeadline(CancelAfterDeadline const&) = delete;
    CancelAfterDeadline& operator=(CancelAfterDeadline const&) = delete;
    ~CancelAfterDeadline()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_finished.notify_one();
        if (m_timer.joinable()) m_timer.join();
        m_api.object_unref(m_cancellable);
    }
    [[nodiscard]] GCancellable* get() const { return m_cancellable; }

private:
    Libsecret const& m_api;
    GCancellable* m_cancellable;
    std::mutex m_mutex;
    std::condition_variable m_finished;
    bool m_done = false;
    std::thread m_timer;
};

std::string take_error_message(Libsecret const& api, GError* error)
{
    std::string message = error && error->message ? error->message : "unknown failure";
    if (error) api.error_free(error);
    return message;
}

}  // namespace

bool session_bus_configured()
{
    char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address && address[0] != '\0';
}

std::expected<std::optional<std::string>, std::string> secret_service_lookup(std::string const& location)
{
    if (!session_bus_configured()) return std::unexpected(std::string("no session bus is configured"));
    auto const& api = libsecret();
    if (!api) return std::unexpected(api.error());
    CancelAfterDeadline deadline(*api);
    GError* error = nullptr;
    gchar* found = api->password_lookup_sync(key_schema(), deadline.get(), &error, "location", location.c_str(),
                                             nullptr);
    if (error) return std::unexpected(take_error_message(*api, error));
    if (!found) return std::optional<std::string>{};
    std::optional<std::string> text(found);
    api->password_free(found);  // wipes before freeing
    return text;
}

std::expected<void, std::string> secret_service_store(std::string const& location, std::string const& text)
{
    if (!session_bus_configured()) return std::unexpected(std::string("no session bus is configured"));
    auto const& api = libsecret();
    if (!api) return std::unexpected(api.error());
    CancelAfterDeadline deadline(*api);
    GError* error = nullptr;
    const gboolean stored = api->password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "brisvane token key",
                                                     text.c_str(), deadline.get(), &error, "location", location.c_str(),
                                                     nullptr);
    if (error || !stored) return std::unexpected(take_error_message(*api, error));
    return {};
}

}  // namespace brisvane::auth
