// Where the user's token key lives and how it is made the first time.
//
// The choice is recorded once per user in <config>/com.brisvane.app/token-key, which holds either
// the key itself (64 hex digits) or the word "secret-service". It is created under an exclusive
// lock and linked into place without replacing anything, so concurrent first runs agree on one key.
// A Secret Service chosen once gives way to a new key file only when a store finds it no longer
// answering, and never silently: one line on stderr says so.
#include "auth/user_key_linux.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include <openssl/rand.h>

#include "auth/secret_service_linux.hpp"
#include "brisvane/identity.hpp"
#include "runtime/files_linux.hpp"
#include "runtime/os_error.hpp"

namespace brisvane::auth {
namespace {

constexpr std::string_view secret_service_marker = "secret-service";
constexpr std::string_view app_config_name = identity::app_identifier;
constexpr std::string_view key_file_name = "token-key";

/// Wipes a string holding key material before its memory is released.
struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { OPENSSL_cleanse(text.data(), text.size()); }
};

std::expected<TokenKey, std::string> fresh_key()
{
    TokenKey key;
    if (RAND_bytes(key.data(), static_cast<int>(token_key_size)) != 1) {
        return std::unexpected(std::string("the system's random generator failed"));
    }
    return key;
}

std::string to_hex(TokenKey const& key)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(token_key_size * 2);
    for (std::size_t i = 0; i < token_key_size; ++i) {
        hex += digits[key.data()[i] >> 4];
        hex += digits[key.data()[i] & 0xF];
    }
    return hex;
}

std::optional<TokenKey> from_hex(std::string_view hex)
{
    if (hex.size() != token_key_size * 2) return std::nullopt;
    auto const value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    TokenKey key;
    for (std::size_t i = 0; i < token_key_size; ++i) {
        int const high = value(hex[2 * i]);
        int const low = value(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        key.data()[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return key;
}

/// <config>/com.brisvane.app, where <config> is $XDG_CONFIG_HOME when it is an absolute path and
/// ~/.config otherwise. Never the app-data directory: the key must not lie beside the tokens.
std::expected<std::string, std::string> key_directory()
{
    if (char const* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
        return std::string(config) + "/" + std::string(app_config_name);
    }
    std::string home;
    if (char const* env_home = std::getenv("HOME"); env_home && env_home[0] == '/') {
        home = env_home;
    } else {
        passwd entry{};
        passwd* found = nullptr;
        std::array<char, 4096> buffer{};
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
            && found->pw_dir[0] == '/') {
            home = found->pw_dir;
        }
    }
    if (home.empty()) return std::unexpected(std::string("the user's home directory is unknown"));
    return home + "/.config/" + std::string(app_config_name);
}

/// What the key file says: the key itself, or that the key is in the Secret Service.
struct KeyLocation {
    std::optional<TokenKey> key;  ///< empty when the Secret Service holds the key
};

/// The recorded location, nothing when none has been decided yet, or why it cannot be read.
std::expected<std::optional<KeyLocation>, std::string> read_key_location(std::string const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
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
    int const error = errno;
    ::close(fd);
    if (got < 0) return std::unexpected("cannot read the token key file " + path + ": " + os_error_description(error));
    std::string_view text(content.data(), static_cast<std::size_t>(got));
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text == secret_service_marker) return KeyLocation{};
    if (auto key = from_hex(text)) return KeyLocation{std::move(*key)};
    return std::unexpected("the token key file " + path + " is damaged");
}

/// Whether recording a location may replace the one recorded before.
enum class Recording { first, replacing };

/// Records the decision in `path` (unless another process recorded one first, for `first`);
/// writes a complete private temporary file and links or renames it into place, so the key file
/// is never seen half-written.
std::expected<void, std::string> record_key_location(std::string const& path, std::string content,
                                                     Recording recording = Recording::first)
{
    WipeOnExit wipe{content};
    std::string temporary = path + ".tmp-XXXXXX";
    int const fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected("cannot create the token key file: " + os_error_description(errno));
    if (auto written = write_all(fd, content); !written) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected("cannot write the token key file: " + os_error_description(written.error()));
    }
    bool const synced = ::fsync(fd) == 0;
    int const sync_error = errno;
    ::close(fd);
    if (!synced) {
        ::unlink(temporary.c_str());
        return std::unexpected("cannot write the token key file: " + os_error_description(sync_error));
    }
    // link() never replaces an existing file: the first recorded decision stays.
    bool const linked = recording == Recording::first ? ::link(temporary.c_str(), path.c_str()) == 0
                                                      : ::rename(temporary.c_str(), path.c_str()) == 0;
    int const link_error = errno;
    ::unlink(temporary.c_str());
    if (!linked && link_error != EEXIST) {
        return std::unexpected("cannot create the token key file: " + os_error_description(link_error));
    }
    return {};
}

/// Holds an exclusive lock on the key directory's lock file for the lifetime of the object.
class KeyCreationLock {
public:
    static std::expected<KeyCreationLock, std::string> acquire(std::string const& dir)
    {
        const std::string path = dir + "/" + std::string(key_file_name) + ".lock";
        int const fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return std::unexpected("cannot open " + path + ": " + os_error_description(errno));
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            int const error = errno;
            ::close(fd);
            return std::unexpected("cannot lock " + path + ": " + os_error_description(error));
        }
        return KeyCreationLock(fd);
    }
    KeyCreationLock(KeyCreationLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) { }
    KeyCreationLock(KeyCreationLock const&) = delete;
    KeyCreationLock& operator=(KeyCreationLock const&) = delete;
    KeyCreationLock& operator=(KeyCreationLock&&) = delete;
    ~KeyCreationLock()
    {
        if (m_fd >= 0) ::close(m_fd);  // closing releases the lock
    }

private:
    explicit KeyCreationLock(int fd) : m_fd(fd) { }
    int m_fd;
};

/// The key held by the Secret Service for `location`; for sealing, a missing one is created.
std::expected<TokenKey, std::string> secret_service_key(std::string const& location, TokenKeyUse use)
{
    auto stored = secret_service_lookup(location);
    if (!stored) return std::unexpected("the Secret Service holding the token key did not answer: " + stored.error());
    if (*stored) {
        WipeOnExit wipe{**stored};
        if (auto key = from_hex(**stored)) return std::move(*key);
        return std::unexpected(std::string("the token key in the Secret Service is damaged"));
    }
    if (use == TokenKeyUse::unseal) {
        return std::unexpected(std::string("the token key is missing from the Secret Service"));
    }
    auto key = fresh_key();
    if (!key) return key;
    std::string hex = to_hex(*key);
    WipeOnExit wipe{hex};
    if (auto saved = secret_service_store(location, hex); !saved) {
        return std::unexpected("the Secret Service did not keep the token key: " + saved.error());
    }
    return key;
}

std::expected<TokenKey, std::string> key_at(std::string const& path, KeyLocation location, TokenKeyUse use)
{
    if (location.key) return std::move(*location.key);
    return secret_service_key(path, use);
}

/// Decides where the key lives the first time and creates it there; the caller holds the lock.
std::expected<TokenKey, std::string> create_key_location(std::string const& path)
{
    // A Secret Service that answers is preferred; one that does not, or none, means a key file.
    if (session_bus_configured()) {
        if (auto key = secret_service_key(path, TokenKeyUse::seal); key) {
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

/// Sealing when the Secret Service chosen earlier no longer answers (a session without one, such
/// as a terminal over SSH, or a broken keyring): rather than leave the user unable to sign in, a
/// new key goes into the key file in its place, and one line on stderr says so. Tokens sealed
/// with the old key no longer read, so the user signs in again once.
std::expected<TokenKey, std::string> replace_silent_secret_service(std::string const& dir, std::string const& path,
                                                                   std::string const& why)
{
    auto lock = KeyCreationLock::acquire(dir);
    if (!lock) return std::unexpected(lock.error());
    auto location = read_key_location(path);
    if (!location) return std::unexpected(location.error());
    if (*location && (*location)->key) return std::move(*(*location)->key);  // another process did it first
    auto key = fresh_key();
    if (!key) return key;
    std::string content = to_hex(*key);  // wiped by record_key_location
    content += '\n';
    if (auto recorded = record_key_location(path, std::move(content), Recording::replacing); !recorded) {
        return std::unexpected(recorded.error());
    }
    const std::string notice = "brisvane: " + why + "; a new token key is kept in " + path
                               + " from now on, so sign in again\n";
    std::fputs(notice.c_str(), stderr);
    return key;
}

}  // namespace

std::expected<TokenKey, std::string> user_token_key(TokenKeyUse use)
{
    auto dir = key_directory();
    if (!dir) return std::unexpected(dir.error());
    const std::string path = *dir + "/" + std::string(key_file_name);
    auto location = read_key_location(path);
    if (!location) return std::unexpected(location.error());
    if (*location && (use == TokenKeyUse::unseal || (*location)->key)) return key_at(path, std::move(**location), use);
    if (*location) {
        auto key = secret_service_key(path, use);
        if (key) return key;
        return replace_silent_secret_service(*dir, path, key.error());
    }
    if (!*location && use == TokenKeyUse::unseal) {
        return std::unexpected("no token key exists for this user (" + path + " is missing)");
    }

    // Creating a key: one process at a time, and the decision re-read under the lock.
    if (auto made = make_private_directories(*dir); !made)
        return std::unexpected("cannot create " + *dir + ": " + os_error_description(made.error()));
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

}  // namespace brisvane::auth
