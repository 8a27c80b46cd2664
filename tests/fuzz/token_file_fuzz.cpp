// The token-file reader, plain and sealed. Any bytes in jwt.txt or refresh.txt read as exactly
// that text or fail with the reader's texts; any text stored sealed reads back the same; a sealed
// file cut short or with one bit changed never reads as its token.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "auth/protect.hpp"
#include "auth/token_store.hpp"
#include "fuzz_check.hpp"
#include "text/text_decode.hpp"

namespace {

using namespace brisvane;
using fuzz::require;
namespace fs = std::filesystem;

fs::path app_dir;

void write_file(fs::path const& path, std::string_view bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    require(fd >= 0, "the fuzz target can write its token file");
    require(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "short write");
    ::close(fd);
}

std::string read_file(fs::path const& path)
{
    std::string content;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    for (ssize_t got; fd >= 0 && (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        content.append(buffer, static_cast<std::size_t>(got));
    if (fd >= 0) ::close(fd);
    return content;
}

/// Reads `content` back through the reader of the file it lies in: its text, or the failure.
std::expected<std::string, std::string> read_back(bool refresh)
{
    if (refresh) return auth::read_refresh_token(app_dir.string());
    auto token = auth::read_access_token(app_dir.string());
    if (token) return *token;
    require(token.error().kind == auth::AccessTokenUnreadable::Kind::failed, "a file that exists is never absent");
    return std::unexpected(token.error().description);
}

/// What any content must read as: itself when plain UTF-8 text, otherwise one of the failures.
void check_plain_reading(std::string_view content, std::expected<std::string, std::string> const& read)
{
    if (read) {
        require(!auth::is_protected(content) && *read == content, "plain text reads as itself");
        return;
    }
    require(fuzz::starts_with_any(read.error(),
                                  {"protected token file cannot be read: ", "token file is not valid UTF-8 text"}),
            "an unreadable token file gives one of the reader's texts", read.error());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A private key and app-data directory on a memory file system where there is one.
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "brisvane-fuzz-XXXXXX").string();
    fs::path root = ::mkdtemp(pattern.data());
    app_dir = root / "app";
    fs::create_directories(app_dir);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    static struct Cleanup {
        fs::path root;
        ~Cleanup()
        {
            std::error_code ignored;
            fs::remove_all(root, ignored);
        }
    } cleanup{root};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    fuzz::Input input(data, size);
    std::uint8_t mode = input.byte();
    std::uint16_t where = static_cast<std::uint16_t>(input.byte() << 8 | input.byte());
    bool refresh = mode & 1;
    fs::path file = app_dir / (refresh ? "refresh.txt" : "jwt.txt");
    std::string_view text = input.rest();

    if (!(mode & 2)) {
        write_file(file, text);
        check_plain_reading(text, read_back(refresh));
        return 0;
    }

    auto stored = refresh ? auth::store_refresh_token(app_dir.string(), text)
                          : auth::store_access_token(app_dir.string(), text);
    if (first_invalid_utf8(text)) {
        require(!stored && stored.error().display().find("the token is not valid UTF-8 text") != std::string::npos,
                "bytes that are not text are refused before anything is written");
        return 0;
    }
    require(stored.has_value(), "any text can be stored", stored ? "" : stored.error().display());
    auto sealed = read_file(file);
    require(auth::is_protected(sealed), "a stored token is sealed");
    auto read = read_back(refresh);
    require(read && *read == text, "a sealed token reads back as itself");

    // Cut it short or change one bit: the reader must refuse it (or read plain text it now is).
    std::string altered = sealed;
    if (mode & 4)
        altered.resize(where % sealed.size());
    else
        altered[where / 8 % sealed.size()] ^= static_cast<char>(1 << (where % 8));
    write_file(file, altered);
    auto tampered = read_back(refresh);
    check_plain_reading(altered, tampered);
    require(!auth::is_protected(altered) || !tampered, "an altered sealed token is never read");
    return 0;
}
