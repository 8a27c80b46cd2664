// Per-user protection on Linux: AES-256-GCM under a key kept in the Secret Service or in a
// private key file in the user's configuration directory.
//
// Protected content is: "\xFF" "BVT" version(1) | nonce(12) | ciphertext | tag(16), the first five
// bytes serving as associated data. 0xFF never occurs in UTF-8, so a plain token file can never be
// mistaken for a protected one.
//
// Where the key lives is decided once per user and recorded in <config>/com.brisvane.app/token-key,
// which holds either the key itself (64 hex digits) or the word "secret-service". The file is created
// once, under an exclusive lock and without replacing anything, so concurrent first runs agree on
// one key.
#include "auth/protect.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <libsecret/secret.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace brisvane::auth {
namespace {

constexpr std::string_view magic = "\xFF" "BVT";
constexpr unsigned char format_version = 1;
constexpr std::size_t header_size = magic.size() + 1;
constexpr std::size_t nonce_size = 12;  // the GCM nonce size that needs no extra hashing
constexpr std::size_t tag_size = 16;
constexpr std::size_t key_size = 32;

constexpr std::string_view secret_service_marker = "secret-service";
constexpr std::string_view app_config_name = "com.brisvane.app";
constexpr std::string_view key_file_name = "token-key";

/// 256 key bits that are wiped when they go out of scope.
class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    Key(Key&& other) noexcept : m_bytes(other.m_bytes) { OPENSSL_cleanse(other.m_bytes.data(), key_size); }
    Key& operator=(Key&& other) noexcept
    {
        if (this != &other) {
            m_bytes = other.m_bytes;
            OPENSSL_cleanse(other.m_bytes.data(), key_size);
        }
        return *this;
    }
    ~Key() { OPENSSL_cleanse(m_bytes.data(), key_size); }

    [[nodiscard]] unsigned char* data() { return m_bytes.data(); }
    [[nodiscard]] const unsigned char* data() const { return m_bytes.data(); }

private:
    std::array<unsigned char, key_size> m_bytes{};
};

/// Wipes a string holding key material before its memory is released.
struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { OPENSSL_cleanse(text.data(), text.size()); }
};

std::expected<Key, std::string> fresh_key()
{
    Key key;
    if (RAND_bytes(key.data(), static_cast<int>(key_size)) != 1) {
        return std::unexpected(std::string("the system's random generator failed"));
    }
    return key;
}

std::string to_hex(const Key& key)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(key_size * 2);
    for (std::size_t i = 0; i < key_size; ++i) {
        hex += digits[key.data()[i] >> 4];
        hex += digits[key.data()[i] & 0xF];
    }
    return hex;
}

std::optional<Key> from_hex(std::string_view hex)
{
    if (hex.size() != key_size * 2) return std::nullopt;
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Key key;
    for (std::size_t i = 0; i < key_size; ++i) {
        const int high = value(hex[2 * i]);
        const int low = value(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        key.data()[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return key;
}

/// <config>/com.brisvane.app, where <config> is $XDG_CONFIG_HOME when it is an absolute path and
/// ~/.config otherwise. Never the app-data directory: the key must not lie beside the tokens.
std::expected<std::string, std::string> key_directory()
{
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
        return std::string(config) + "/" + std::string(app_config_name);
    }
    std::string home;
    if (const char* env_home = std::getenv("HOME"); env_home && env_home[0] == '/') {
        home = env_home;
    } else {
        passwd entry{};
        passwd* found = nullptr;
        std::array<char, 4096> buffer{};
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
            found->pw_dir && found->pw_dir[0] == '/') {
            home = found->pw_dir;
        }
    }
    if (home.empty()) return std::unexpected(std::string("the user's home directory is unknown"));
    return home + "/.config/" + std::string(app_config_name);
}

/// Creates `dir` and any missing parents, each new one with mode 0700.
std::expected<void, std::string> make_private_directories(const std::string& dir)
{
    for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        const std::string part = dir.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            const int error = errno;
            struct stat existing {};
            // An existing directory may still refuse mkdir with another error (read-only mounts).
            if (::stat(part.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode)) {
                return std::unexpected("cannot create " + part + ": " + os_error_description(error));
            }
        }
        if (slash == std::string::npos) break;
    }
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return std::unexpected("cannot create " + dir + ": " + os_error_description(ENOTDIR));
    }
    return {};
}

/// What the key file says: the key itself, or that the key is in the Secret Service.
struct KeyLocation {
    std::optional<Key> key;  ///< empty when the Secret Service holds the key
};

/// The recorded location, nothing when none has been decided yet, or why it cannot be read.
std::expected<std::optional<KeyLocation>, std::string> read_key_location(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<KeyLocation>{};
        return std::unexpected("cannot open the token key file " + path + ": " + os_error_description(errno));
    }
    std::string content(128, '\0');
    WipeOnExit wipe{content};
    ssize_t got;
    do {
        got = ::read(fd, content.data(), content.size());
    } while (got < 0 && errno == EINTR);
    const int error = errno;
    ::close(fd);
    if (got < 0) return std::unexpected("cannot read the token key file " + path + ": " + os_error_description(error));
    std::string_view text(content.data(), static_cast<std::size_t>(got));
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text == secret_service_marker) return KeyLocation{};
    if (auto key = from_hex(text)) return KeyLocation{std::move(*key)};
    return std::unexpected("the token key file " + path + " is damaged");
}

/// Records the decision in `path` unless another process recorded one first; writes a complete
/// private temporary file and links it into place, so the key file is never seen half-written.
std::expected<void, std::string> record_key_location(const std::string& path, std::string content)
{
    WipeOnExit wipe{content};
    std::string temporary = path + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected("cannot create the token key file: " + os_error_description(errno));
    std::string_view rest = content;
    while (!rest.empty()) {
        const ssize_t put = ::write(fd, rest.data(), rest.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return std::unexpected("cannot write the token key file: " + os_error_description(error));
        }
        rest.remove_prefix(static_cast<std::size_t>(put));
    }
    const bool synced = ::fsync(fd) == 0;
    const int sync_error = errno;
    ::close(fd);
    if (!synced) {
        ::unlink(temporary.c_str());
        return std::unexpected("cannot write the token key file: " + os_error_description(sync_error));
    }
    // link() never replaces an existing file: the first recorded decision stays.
    const bool linked = ::link(temporary.c_str(), path.c_str()) == 0;
    const int link_error = errno;
    ::unlink(temporary.c_str());
    if (!linked && link_error != EEXIST) {
        return std::unexpected("cannot create the token key file: " + os_error_description(link_error));
    }
    return {};
}

// --- The Secret Service, asked with a deadline so that a silent one cannot stall a command. ---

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

/// Whether a session bus is configured at all; without one no Secret Service can answer.
bool session_bus_configured()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address && address[0] != '\0';
}

/// The key text stored for `location`, nothing when there is none, or why the service failed.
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

std::expected<void, std::string> secret_service_store(const std::string& location, const std::string& key_text)
{
    if (!session_bus_configured()) return std::unexpected(std::string("no session bus is configured"));
    CancelAfterDeadline deadline;
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                       "brisvane token key", key_text.c_str(), deadline.get(),
                                                       &error, "location", location.c_str(), nullptr);
    if (error || !stored) return std::unexpected(take_error_message(error));
    return {};
}

/// Holds an exclusive lock on the key directory's lock file for the lifetime of the object.
class KeyCreationLock {
public:
    static std::expected<KeyCreationLock, std::string> acquire(const std::string& dir)
    {
        const std::string path = dir + "/" + std::string(key_file_name) + ".lock";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return std::unexpected("cannot open " + path + ": " + os_error_description(errno));
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            const int error = errno;
            ::close(fd);
            return std::unexpected("cannot lock " + path + ": " + os_error_description(error));
        }
        return KeyCreationLock(fd);
    }
    KeyCreationLock(KeyCreationLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    KeyCreationLock(const KeyCreationLock&) = delete;
    KeyCreationLock& operator=(const KeyCreationLock&) = delete;
    KeyCreationLock& operator=(KeyCreationLock&&) = delete;
    ~KeyCreationLock()
    {
        if (m_fd >= 0) ::close(m_fd);  // closing releases the lock
    }

private:
    explicit KeyCreationLock(int fd) : m_fd(fd) {}
    int m_fd;
};

enum class KeyUse { seal, unseal };

/// The key held by the Secret Service for `location`; for sealing, a missing one is created.
std::expected<Key, std::string> secret_service_key(const std::string& location, KeyUse use)
{
    auto stored = secret_service_lookup(location);
    if (!stored) return std::unexpected("the Secret Service holding the token key did not answer: " + stored.error());
    if (*stored) {
        WipeOnExit wipe{**stored};
        if (auto key = from_hex(**stored)) return std::move(*key);
        return std::unexpected(std::string("the token key in the Secret Service is damaged"));
    }
    if (use == KeyUse::unseal) return std::unexpected(std::string("the token key is missing from the Secret Service"));
    auto key = fresh_key();
    if (!key) return key;
    std::string hex = to_hex(*key);
    WipeOnExit wipe{hex};
    if (auto saved = secret_service_store(location, hex); !saved) {
        return std::unexpected("the Secret Service did not keep the token key: " + saved.error());
    }
    return key;
}

std::expected<Key, std::string> key_at(const std::string& path, KeyLocation location, KeyUse use)
{
    if (location.key) return std::move(*location.key);
    return secret_service_key(path, use);
}

/// Decides where the key lives the first time and creates it there; the caller holds the lock.
std::expected<Key, std::string> create_key_location(const std::string& path)
{
    // A Secret Service that answers is preferred; one that does not, or none, means a key file.
    if (session_bus_configured()) {
        if (auto key = secret_service_key(path, KeyUse::seal); key) {
            if (auto recorded = record_key_location(path, std::string(secret_service_marker) + "\n"); !recorded) {
                return std::unexpected(recorded.error());
            }
            return key;
        }
    }
    auto key = fresh_key();
    if (!key) return key;
    std::string content = to_hex(*key);  // wiped by record_key_location
    content += '\n';
    if (auto recorded = record_key_location(path, std::move(content)); !recorded) {
        return std::unexpected(recorded.error());
    }
    return key;
}

/// The current user's key; sealing creates it (and decides its place) the first time.
std::expected<Key, std::string> user_key(KeyUse use)
{
    auto dir = key_directory();
    if (!dir) return std::unexpected(dir.error());
    const std::string path = *dir + "/" + std::string(key_file_name);
    auto location = read_key_location(path);
    if (!location) return std::unexpected(location.error());
    if (*location && (use == KeyUse::unseal || (*location)->key)) return key_at(path, std::move(**location), use);
    if (!*location && use == KeyUse::unseal) {
        return std::unexpected("no token key exists for this user (" + path + " is missing)");
    }

    // Creating a key: one process at a time, and the decision re-read under the lock.
    if (auto made = make_private_directories(*dir); !made) return std::unexpected(made.error());
    auto lock = KeyCreationLock::acquire(*dir);
    if (!lock) return std::unexpected(lock.error());
    location = read_key_location(path);
    if (!location) return std::unexpected(location.error());
    if (*location) return key_at(path, std::move(**location), use);
    if (auto created = create_key_location(path); !created) return created;
    // Read back what was recorded, in case the file was made by a process that took no lock.
    location = read_key_location(path);
    if (!location) return std::unexpected(location.error());
    if (!*location) return std::unexpected("the token key file " + path + " vanished");
    return key_at(path, std::move(**location), use);
}

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

}  // namespace

bool is_protected(std::string_view content) { return content.starts_with(magic); }

std::expected<std::string, std::string> protect_for_user(std::string_view text)
{
    if (text.size() > 1 << 30) return std::unexpected(std::string("the text is too long to protect"));
    auto key = user_key(KeyUse::seal);
    if (!key) return std::unexpected(key.error());

    std::string sealed(header_size + nonce_size + text.size() + tag_size, '\0');
    sealed.replace(0, magic.size(), magic);
    sealed[magic.size()] = static_cast<char>(format_version);
    unsigned char* nonce = bytes(sealed) + header_size;
    unsigned char* body = nonce + nonce_size;
    if (RAND_bytes(nonce, static_cast<int>(nonce_size)) != 1) {
        return std::unexpected(std::string("the system's random generator failed"));
    }
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    int final_length = 0;
    const bool ok = context &&
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
        EVP_EncryptUpdate(context.get(), nullptr, &length, bytes(sealed), static_cast<int>(header_size)) == 1 &&
        EVP_EncryptUpdate(context.get(), body, &length, bytes(text), static_cast<int>(text.size())) == 1 &&
        EVP_EncryptFinal_ex(context.get(), body + length, &final_length) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
                            body + text.size()) == 1;
    if (!ok) return std::unexpected(std::string("the cipher failed"));
    return sealed;
}

std::expected<std::string, std::string> unprotect_for_user(std::string_view content)
{
    if (!is_protected(content) || content.size() < header_size + nonce_size + tag_size) {
        return std::unexpected(std::string("the protected content is truncated"));
    }
    if (static_cast<unsigned char>(content[magic.size()]) != format_version) {
        return std::unexpected("the protected content has an unknown format version " +
                               std::to_string(static_cast<unsigned char>(content[magic.size()])));
    }
    auto key = user_key(KeyUse::unseal);
    if (!key) return std::unexpected(key.error());

    const std::string_view nonce = content.substr(header_size, nonce_size);
    const std::string_view body = content.substr(header_size + nonce_size,
                                                 content.size() - header_size - nonce_size - tag_size);
    std::string tag(content.substr(content.size() - tag_size));
    std::string text(body.size(), '\0');
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    int final_length = 0;
    const bool ok = context &&
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key->data(), bytes(nonce)) == 1 &&
        EVP_DecryptUpdate(context.get(), nullptr, &length, bytes(content), static_cast<int>(header_size)) == 1 &&
        EVP_DecryptUpdate(context.get(), bytes(text), &length, bytes(body), static_cast<int>(body.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), bytes(tag)) == 1;
    if (!ok) return std::unexpected(std::string("the cipher failed"));
    if (EVP_DecryptFinal_ex(context.get(), bytes(text) + length, &final_length) != 1) {
        OPENSSL_cleanse(text.data(), text.size());
        return std::unexpected(std::string("the content was altered or protected with another key"));
    }
    return text;
}

std::string os_error_description(int error_number)
{
    return std::generic_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace brisvane::auth
