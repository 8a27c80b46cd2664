// The Windows backends beneath the core: the system's data protection, the token files (wide paths,
// binary content, atomic replacement, both separators), code-page charsets and loaded DLLs.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "auth/protect.hpp"
#include "auth/token_files.hpp"
#include "auth/token_lock.hpp"
#include "auth/token_store.hpp"
#include "runtime/loaded_library.hpp"
#include "text/text_decode.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brisvane;
using namespace brisvane::auth;

std::string read_bytes(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_bytes(fs::path const& path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

/// The first bytes in hex, to show which form a blob has.
std::string hex_prefix(std::string_view bytes)
{
    std::string out;
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned char byte : bytes.substr(0, 48)) {
        out += hex[byte >> 4];
        out += hex[byte & 15];
    }
    return out;
}

/// The path as the core takes it: UTF-8 (a path's string() would be in the ANSI code page).
std::string utf8(fs::path const& path)
{
    auto const text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::set<std::string> names_in(fs::path const& dir)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(dir))
        names.insert(utf8(entry.path().filename()));
    return names;
}

/// A fresh directory whose name is not ASCII, so every path goes through the wide-character calls.
class WindowsTokens : public testing::Test {
protected:
    void SetUp() override
    {
        m_root = fs::temp_directory_path()
                 / fs::path(L"brisvane-\u00e9t\u00e9-" + std::to_wstring(::GetCurrentProcessId()));
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        m_app = m_root / "app";
    }
    void TearDown() override { fs::remove_all(m_root); }
    std::string app() const { return utf8(m_app); }

    fs::path m_root;
    fs::path m_app;
};

TEST(Protect, RoundTripsAndTellsItsOwnBytesFromText)
{
    for (std::string text : {std::string(), std::string("header.payload.sig\r\n"), std::string(5000, 'x'),
                             std::string("z\xC3\xA9ro\x1A\r\n\0end", 12)}) {
        auto sealed = protect_for_user(text);
        ASSERT_TRUE(sealed) << sealed.error();
        EXPECT_TRUE(is_protected(*sealed)) << "the system's own blob must read as protected: " << hex_prefix(*sealed);
        EXPECT_EQ(sealed->find("payload"), std::string::npos);
        EXPECT_EQ(unprotect_for_user(*sealed).value(), text);
    }
    for (std::string plain : {"", "eyJhbGciOiJIUzI1NiJ9.e30.sig", "\x01", "\x01\x00\x00"})
        EXPECT_FALSE(is_protected(plain)) << plain;

    auto sealed = protect_for_user("secret").value();
    sealed[sealed.size() / 2] ^= 0x55;
    EXPECT_FALSE(unprotect_for_user(sealed)) << "altered bytes must not unseal";
}

TEST_F(WindowsTokens, OneDirectoryHasOneTokenLockWhateverItsSpelling)
{
    // The lock is a mutex named after the directory's full path: every spelling of the directory
    // (trailing separator, other case, "." inside, either separator) must name the same one, held
    // here while another thread tries to take it; another directory's lock is free.
    using namespace std::chrono_literals;
    fs::create_directories(m_app);
    fs::create_directories(m_root / "other");
    std::string const root = utf8(m_root);
    struct Case {
        std::string dir;
        bool same;
    };
    Case const cases[] = {{app(), true},
                          {app() + "\\", true},
                          {root + "/APP", true},
                          {root + "\\.\\app", true},
                          {root + "/other", false}};
    std::optional<TokenFilesLock> held;
    held.emplace(std::move(TokenFilesLock::take(app()).value()));
    for (auto const& c : cases) {
        std::atomic<bool> taken{false};
        std::thread taker([&] { taken = TokenFilesLock::take(c.dir).has_value(); });
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(taken.load(), !c.same) << c.dir;
        held.reset();  // released by the thread that took it, as a mutex must be
        taker.join();
        EXPECT_TRUE(taken.load()) << c.dir;
        held.emplace(std::move(TokenFilesLock::take(app()).value()));
    }
}

TEST_F(WindowsTokens, StoreMakesParentsOnBothSeparatorsAndHoldsExactlyTheProtectedBytes)
{
    std::string const nested = app() + "/a\\b/c";
    ASSERT_TRUE(store_access_token(nested, "header.payload.signature"));
    fs::path const dir = m_app / "a" / "b" / "c";
    EXPECT_EQ(names_in(dir), std::set<std::string>{"jwt.txt"}) << "no temporary file may stay behind";
    std::string const content = read_bytes(dir / "jwt.txt");
    EXPECT_TRUE(is_protected(content));
    EXPECT_EQ(unprotect_for_user(content).value(), "header.payload.signature");
    EXPECT_EQ(read_access_token(nested).value(), "header.payload.signature");
}

TEST_F(WindowsTokens, TokensReadBackByteForByteAndReplaceWhatWasThere)
{
    // Line ends and ^Z are what a text-mode file would change.
    std::string const tokens[] = {
        "", "a", std::string(10000, 'x'), "  spaced\r\n", "\n\r\n\x1A tail", "z\xC3\xA9ro \xF0\x9F\x94\x91", "short"};
    for (int round = 0; round < 3; ++round) {
        for (std::string const& token : tokens) {
            ASSERT_TRUE(store_access_token(app(), token));
            ASSERT_TRUE(store_refresh_token(app(), token));
            EXPECT_EQ(read_access_token(app()).value(), token);
            EXPECT_EQ(read_refresh_token(app()).value(), token);
        }
    }
    EXPECT_LT(fs::file_size(m_app / "jwt.txt"), 1024u) << "the short token left part of a longer one";
    EXPECT_EQ(names_in(m_app), (std::set<std::string>{"jwt.txt", "refresh.txt"}));
}

TEST_F(WindowsTokens, PlainFileIsReadAsTextThenReplacedByTheProtectedForm)
{
    fs::create_directories(m_app);
    write_bytes(m_app / "refresh.txt", "plain-refresh\n");
    EXPECT_EQ(read_refresh_token(app()).value(), "plain-refresh\n");
    ASSERT_TRUE(store_refresh_token(app(), "plain-refresh\n"));
    EXPECT_TRUE(is_protected(read_bytes(m_app / "refresh.txt")));
    EXPECT_EQ(read_refresh_token(app()).value(), "plain-refresh\n");
}

TEST_F(WindowsTokens, FailuresCarryTheSystemsText)
{
    auto missing = read_refresh_token(app());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("(os error 3)"), std::string::npos) << missing.error();
    EXPECT_EQ(read_access_token(app()).error().kind, AccessTokenUnreadable::Kind::absent);

    // A file where the directory should be: every store fails at the directory step.
    write_bytes(m_root / "file", "x");
    auto stored = store_access_token(utf8(m_root / "file"), "t");
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().display().starts_with("File error: Failed to create directory: "))
        << stored.error().display();

    // Deleting: refresh.txt first; when it is missing, jwt.txt stays.
    ASSERT_TRUE(store_access_token(app(), "access"));
    EXPECT_FALSE(remove_tokens(app()));
    EXPECT_TRUE(fs::exists(m_app / "jwt.txt"));
    ASSERT_TRUE(store_refresh_token(app(), "refresh"));
    EXPECT_TRUE(remove_tokens(app()));
    EXPECT_TRUE(fs::is_empty(m_app));
}

TEST_F(WindowsTokens, OnlyDiskFilesUpToOneMiBAreRead)
{
    fs::create_directories(m_app);
    write_bytes(m_app / "refresh.txt", std::string(max_token_file_bytes + 1, 'x'));
    EXPECT_EQ(read_refresh_token(app()).error(), "the token file is larger than 1 MiB");
    write_bytes(m_app / "jwt.txt", std::string(max_token_file_bytes + 1, 'x'));
    auto access = read_access_token(app());
    ASSERT_FALSE(access);
    EXPECT_EQ(access.error().kind, AccessTokenUnreadable::Kind::failed);
    EXPECT_EQ(access.error().description, "the token file is larger than 1 MiB");

    auto too_long = store_refresh_token(app(), std::string(max_token_file_bytes, 'x'));
    ASSERT_FALSE(too_long);
    EXPECT_NE(too_long.error().display().find("its file would be larger than 1 MiB"), std::string::npos)
        << too_long.error().display();

    // A pipe answers like a file to CreateFileW; it is refused before anything is read from it.
    std::wstring const pipe_name = LR"(\\.\pipe\brisvane-token-test-)" + std::to_wstring(::GetCurrentProcessId());
    HANDLE pipe = ::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                                     0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << "CreateNamedPipeW: error " << ::GetLastError();
    auto piped = read_whole_file(utf8(fs::path(pipe_name)));
    ::CloseHandle(pipe);
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error().description, "the token file is a named pipe, not a regular file");
}

TEST_F(WindowsTokens, DiscardingTheAccessTokenLeavesTheRefreshToken)
{
    EXPECT_TRUE(discard_access_token(app())) << "no directory yet, so nothing to discard";
    ASSERT_TRUE(store_access_token(app(), "access"));
    ASSERT_TRUE(store_refresh_token(app(), "refresh"));
    ASSERT_TRUE(discard_access_token(app()));
    EXPECT_EQ(names_in(m_app), std::set<std::string>{"refresh.txt"});
    EXPECT_TRUE(discard_access_token(app())) << "a missing jwt.txt is no failure";
}

TEST(PathRules, SplitOnBothSeparatorsAndKeepRoots)
{
    struct Case {
        std::string path, parent;
    };
    for (auto const& c : std::vector<Case>{{"C:\\a\\b", "C:\\a"},
                                           {"C:/a/b/", "C:/a"},
                                           {"C:\\a", "C:\\"},
                                           {"C:\\", ""},
                                           {"a/b\\c", "a/b"},
                                           {"name", ""}})
        EXPECT_EQ(parent_path(c.path), c.parent) << c.path;
    EXPECT_EQ(join_path("C:\\data\\", "jwt.txt"), "C:\\data\\jwt.txt");
    EXPECT_EQ(join_path("C:/data/", "jwt.txt"), "C:/data/jwt.txt");
    EXPECT_EQ(join_path("C:\\data", "jwt.txt"), "C:\\data\\jwt.txt");
    EXPECT_EQ(join_path("", "jwt.txt"), "");
}

TEST(Charsets, CodePagesBehindTheLabels)
{
    struct Case {
        std::string body, content_type, utf8;
    };
    for (auto const& c : std::vector<Case>{
             {"caf\xE9", "text/plain; charset=windows-1252", "caf\xC3\xA9"},
             {"\x80", "text/plain; charset=ISO-8859-1", "\xE2\x82\xAC"},
             {"\x93\xFA\x96\x7B", "text/plain; charset=Shift_JIS", "\xE6\x97\xA5\xE6\x9C\xAC"},
             {"\xC1\xD2", "text/plain; charset=koi8-r", "\xD0\xB0\xD1\x80"},
             {"t\xC3\xA9", "text/plain; charset=no-such-charset", "t\xC3\xA9"},
         })
        EXPECT_EQ(decode_body_text(c.body, c.content_type), c.utf8) << c.content_type;
}

TEST(LoadedLibraryTest, OpensSystemDllsOnly)
{
    auto kernel = LoadedLibrary::open("kernel32.dll");
    ASSERT_TRUE(kernel) << kernel.error();
    auto ticks = kernel->function<DWORD WINAPI()>("GetTickCount");
    ASSERT_TRUE(ticks) << ticks.error();
    EXPECT_GT((*ticks)(), 0u);
    EXPECT_FALSE(kernel->function<void()>("NoSuchFunction"));
    EXPECT_FALSE(LoadedLibrary::open("brisvane-no-such-library.dll"));
}

}  // namespace
