// The Secret Service through libsecret. Every call carries a deadline: a service that does not
// answer (no keyring daemon, a locked keyring waiting on a prompt) must not stall a command.
#include "auth/secret_service_linux.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <libsecret/secret.h>

namespace brisvane::auth {
namespace {

/// How long a Secret Service call may take before it is given up: long enough for a local
/// keyring daemon, short enough that a command waiting on it still feels immediate.
constexpr std::chrono::milliseconds secret_service_deadline{1000};

const SecretSchema* key_schema()
{
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.brisvane.app.TokenKey";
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
    CancelAfterDeadline() : m_cancellable(g_cancellable_new())
    {
        try {
            m_timer = std::thread([this] {
                std::unique_lock lock(m_mutex);
                if (!m_finished.wait_for(lock, secret_service_deadline, [this] { return m_done; })) {
                    g_cancellable_cancel(m_cancellable);
                }
            });
        } catch (const std::system_error&) {
            g_cancellable_cancel(m_cancellable);  // a call that cannot be bounded is not made at all
        }
    }
    CancelAfterDeadline(const CancelAfterDeadline&) = delete;
    CancelAfterDeadline& operator=(const CancelAfterDeadline&) = delete;
    ~CancelAfterDeadline()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_finished.notify_one();
        if (m_timer.joinable()) m_timer.join();
        g_object_unref(m_cancellable);
    }
    [[nodiscard]] GCancellable* get() const { return m_cancellable; }

private:
    GCancellable* m_cancellable;
    std::mutex m_mutex;
    std::condition_variable m_finished;
    bool m_done = false;
    std::thread m_timer;
};

std::string take_error_message(GError* error)
{
    std::string message = error && error->message ? error->message : "unknown failure";
    if (error) g_error_free(error);
    return message;
}

}  // namespace

bool session_bus_configured()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address && address[0] != '\0';
}

std::expected<std::optional<std::string>, std::string> secret_service_lookup(const std::string& location)
{
    if (!session_bus_configured()) return std::unexpected(std::string("no session bus is configured"));
    CancelAfterDeadline deadline;
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(key_schema(), deadline.get(), &error, "location",
                                               location.c_str(), nullptr);
    if (error) return std::unexpected(take_error_message(error));
    if (!found) return std::optional<std::string>{};
    std::optional<std::string> text(found);
    secret_password_free(found);  // wipes before freeing
    return text;
}

std::expected<void, std::string> secret_service_store(const std::string& location, const std::string& text)
{
    if (!session_bus_configured()) return std::unexpected(std::string("no session bus is configured"));
    CancelAfterDeadline deadline;
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                       "brisvane token key", text.c_str(), deadline.get(),
                                                       &error, "location", location.c_str(), nullptr);
    if (error || !stored) return std::unexpected(take_error_message(error));
    return {};
}

}  // namespace brisvane::auth
