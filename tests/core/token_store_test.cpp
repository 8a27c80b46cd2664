// The token files on disk: protected form, permissions, atomic replacement, plain-file migration,
// read failures told apart from absence, exact failure texts, deletion order and the user's key.
#include "auth/token_store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace brisvane::auth;
using Kind = AccessTokenUnreadable::Kind;

// The literal is split because B is a hex digit: written as one piece, "\xFFB" would be read as a
// single escape too large for a char. The byte 0xFF cannot occur in UTF-8 text, so a plain token
// that is valid text can never start with these four bytes and be taken for a protected file.
const std::string magic = "\xFF"
                          "BVT";

// Gives an empty string when the file is missing or cannot be read, without reporting it, so a
// test must compare against content that is not empty.
std::string read_bytes(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The stream is a temporary that is destroyed, and so flushed and closed, at the end of the
// statement: the bytes are in the file when the next call under test opens it. Any earlier content
// is cut off first.
void write_bytes(fs::path const& path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// The mask keeps the setuid, setgid and sticky bits as well as the nine permission bits, so
// comparing with 0700 or 0600 also fails when one of those is set. Symbolic links are followed.
mode_t mode_of(fs::path const& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Hidden files are included, which matters because the temporary files of a store start with a
// dot. The set makes comparisons independent of the order in which the directory lists its
// entries.
std::set<std::string> names_in(fs::path const& dir)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

/// A private temporary tree per test: the app-data directory and the user's configuration
/// directory (where the key file goes) both inside it, and no session bus, so the user's real key
/// and keyring are never touched.
class TokenStore : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a mutable
        // string, and it holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "brisvane-tokens-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        m_app = m_root / "app";
        fs::create_directory(m_app);
        use_config(m_root / "config");
        if (char const* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) m_saved_bus = bus;
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    void TearDown() override
    {
        if (m_saved_bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", m_saved_bus->c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        // The error-code overloads keep cleanup from throwing out of TearDown. Owner permissions
        // are put back on the root first, since a directory without them could not be emptied.
        std::error_code ignored;
        fs::permissions(m_root, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(m_root, ignored);
    }

    // Changes the path and the environment only; nothing is created on disk. Pointing it at
    // another directory in mid-test makes the store act for a user with a different key, and
    // key_file() follows along because it is built from m_config.
    void use_config(fs::path const& config)
    {
        m_config = config;
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    }
    fs::path key_file() const { return m_config / "com.brisvane.app" / "token-key"; }
    std::string app() const { return m_app.string(); }

    fs::path m_root;
    fs::path m_app;
    fs::path m_config;
    // Empty when the variable was not set before the test, in which case TearDown leaves it unset.
    std::optional<std::string> m_saved_bus;
};

TEST_F(TokenStore, StoreCreatesPrivateDirectoriesAndAProtectedFileOnly)
{
    // Three levels are missing here, so the loop below checks that the parents made on the way are
    // as private as the last directory.
    const fs::path nested = m_root / "a" / "b" / "app";
    ASSERT_TRUE(store_access_token(nested.string(), "header.payload.signature").has_value());

    for (fs::path const& dir : {m_root / "a", m_root / "a" / "b", nested})
        EXPECT_EQ(mode_of(dir), 0700u) << dir;
    EXPECT_EQ(names_in(nested), std::set<std::string>{"jwt.txt"}) << "no temporary file may stay behind";
    EXPECT_EQ(mode_of(nested / "jwt.txt"), 0600u);
    const std::string content = read_bytes(nested / "jwt.txt");
    EXPECT_TRUE(content.starts_with(magic));
    EXPECT_EQ(content.find("payload"), std::string::npos) << "the token must not be readable in the file";

    // The key lies in the user's configuration directory, private, never beside the tokens.
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(mode_of(key_file().parent_path()), 0700u);
    EXPECT_EQ(read_access_token(nested.string()).value(), "header.payload.signature");
}

TEST_F(TokenStore, TokensReadBackByteForByte)
{
    // The order matters: "short" comes last, so that the size check after the loop sees a small
    // file where a large one had been. The empty token must come back as an empty token, not as an
    // absent one, and the two accented sequences are two and four bytes of UTF-8.
    const std::string tokens[] = {
        "", "a", std::string(10000, 'x'), "  spaced token\r\n", "z\xC3\xA9ro \xF0\x9F\x94\x91", "short",
    };
    for (std::string const& token : tokens) {
        ASSERT_TRUE(store_access_token(app(), token).has_value());
        ASSERT_TRUE(store_refresh_token(app(), token).has_value());
        EXPECT_EQ(read_access_token(app()).value(), token);
        EXPECT_EQ(read_refresh_token(app()).value(), token);
    }
    // The last, short token replaced a 10000-byte one: nothing of the longer one remains.
    EXPECT_LT(fs::file_size(m_app / "jwt.txt"), 64u);
    EXPECT_EQ(names_in(m_app), (std::set<std::string>{"jwt.txt", "refresh.txt"}));
}

// Both stores use the same token and the same key, which the first one creates, so a difference
// between the two files can come only from what is chosen anew at each sealing. Equal files would
// show that a token had not changed.
TEST_F(TokenStore, EachStoreSealsWithAFreshNonce)
{
    ASSERT_TRUE(store_refresh_token(app(), "same").has_value());
    const std::string first = read_bytes(m_app / "refresh.txt");
    ASSERT_TRUE(store_refresh_token(app(), "same").has_value());
    EXPECT_NE(read_bytes(m_app / "refresh.txt"), first);
}

TEST_F(TokenStore, PlainFileIsReadAsItsTextThenReplacedByTheProtectedForm)
{
    // The trailing line ends are deliberate: a plain file is given back with its last newline, not
    // trimmed. The second file adds a non-ASCII character to show that plain text is not limited
    // to ASCII.
    write_bytes(m_app / "jwt.txt", "old.plain.token\n");
    write_bytes(m_app / "refresh.txt", "refresh \xC3\xA9\n");
    EXPECT_EQ(read_access_token(app()).value(), "old.plain.token\n");
    EXPECT_EQ(read_refresh_token(app()).value(), "refresh \xC3\xA9\n");

    ASSERT_TRUE(store_access_token(app(), "old.plain.token\n").has_value());
    EXPECT_TRUE(read_bytes(m_app / "jwt.txt").starts_with(magic));
    EXPECT_EQ(read_access_token(app()).value(), "old.plain.token\n");
}

TEST_F(TokenStore, MissingAccessTokenIsAbsentButUnreadableOneFailed)
{
    auto const missing = read_access_token(app());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, Kind::absent);
    EXPECT_EQ(missing.error().description, "");
    // A missing directory and an empty path count as absent, just like a missing file in an
    // existing directory. The distinction lets a caller tell "not signed in" from a token that
    // exists but could not be read.
    EXPECT_EQ(read_access_token((m_root / "nowhere").string()).error().kind, Kind::absent);
    EXPECT_EQ(read_access_token("").error().kind, Kind::absent);

    // 0xC3 opens a two-byte UTF-8 sequence whose second byte must lie between 0x80 and 0xBF; 0x28
    // does not, so the text is malformed. It does not begin with the magic bytes either, so it is
    // handled as a plain file.
    write_bytes(m_app / "jwt.txt", "bad \xC3\x28 text");
    auto const not_text = read_access_token(app());
    ASSERT_FALSE(not_text.has_value());
    EXPECT_EQ(not_text.error().kind, Kind::failed);
    EXPECT_NE(not_text.error().description.find("UTF-8"), std::string::npos) << not_text.error().description;

    // A directory opens but cannot be read.
    fs::remove(m_app / "jwt.txt");
    fs::create_directory(m_app / "jwt.txt");
    auto const directory = read_access_token(app());
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().kind, Kind::failed);
    EXPECT_EQ(directory.error().description, "Is a directory (os error 21)");
}

/// Runs `work` in a child process whose address space may grow by 256 MiB at most, and gives what
/// it returned, or nothing when it did not finish within 5 s (a read of a token file takes
/// microseconds) or died (out of memory).
std::optional<std::string> in_child(std::function<std::string()> const& work)
{
    // The child sends its text back through this pipe. The parent starts reading only after the
    // child has ended, so `work` must return a text that fits in the pipe's buffer; a longer one
    // would block the child until the time runs out.
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        // The first number in statm is the process's total size in pages, read straight into the
        // limit and then turned into bytes. With 4096-byte pages and 50,000 pages in use, that is
        // 204,800,000 bytes, and the limit becomes 473,235,456. A fixed limit could fall below
        // what the forked test process already occupies.
        std::ifstream statm("/proc/self/statm");
        rlimit memory{};
        statm >> memory.rlim_cur;
        memory.rlim_cur = memory.rlim_cur * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (256u << 20);
        memory.rlim_max = memory.rlim_cur;
        ::setrlimit(RLIMIT_AS, &memory);
        // The text goes out with a plain write and the child leaves through _exit, so it does not
        // return into the test framework, run the fixture's TearDown or delete the tree the parent
        // is still using.
        const std::string text = work();
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    int status = 0;
    bool finished = false;
    // 100 tries with 50 ms between them make the 5 s. With WNOHANG, waitpid returns 0 while the
    // child is running and its pid once it has ended, which also reaps it.
    for (int tries = 0; tries < 100 && !finished; ++tries) {
        finished = ::waitpid(child, &status, WNOHANG) == child;
        if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // SIGKILL cannot be ignored, so the blocking wait that follows does end, and no zombie is
    // left. `finished` stays false, which is what makes the result empty below.
    if (!finished) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    std::string text;
    char buffer[512];
    // The loop ends at end of file, which comes only when no write end is open any more: the
    // parent closed its own above, and the child's went with the child.
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, std::size_t(got));
    ::close(out[0]);
    if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

TEST_F(TokenStore, TokenFilesThatAreNotRegularFilesAreRefusedAtOnce)
{
    // `make` puts the odd file at the given path, and `says` is a part of the error text that a
    // read of it must give.
    struct Oddity {
        char const* name;
        std::function<void(fs::path const&)> make;
        char const* says;
    };
    // Opening a pipe for reading normally blocks until a writer comes, and /dev/zero never ends,
    // so a careless read would hang on the first and fill memory on the second. The last case is 2
    // << 20 = 2,097,152 bytes, twice the stated limit.
    const Oddity oddities[] = {
        {"named pipe", [](fs::path const& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "named pipe"},
        {"link to /dev/zero", [](fs::path const& p) { fs::create_symlink("/dev/zero", p); }, "character device"},
        {"directory", [](fs::path const& p) { fs::create_directory(p); }, "Is a directory (os error 21)"},
        {"2 MiB file", [](fs::path const& p) { write_bytes(p, std::string(2 << 20, 'x')); }, "larger than 1 MiB"},
    };
    for (Oddity const& oddity : oddities) {
        for (char const* file : {"jwt.txt", "refresh.txt"}) {
            // Clears whatever the previous oddity left under this name. For a symbolic link it
            // removes the link itself, not its target.
            fs::remove_all(m_app / file);
            oddity.make(m_app / file);
            bool const access = std::string(file) == "jwt.txt";
            // The read runs in a child so that a hang or a runaway allocation costs one case and
            // not the whole test run. Each return must give a std::string, because the lambda's
            // return type is deduced and has to be the same in all of them.
            auto const outcome = in_child([&] {
                if (!access) {
                    const auto read = read_refresh_token(app());
                    // The refresh reader's error is a bare text with no kind, which is why the
                    // "failed: " prefix is checked for the access token alone.
                    return read ? "token" : read.error();
                }
                const auto read = read_access_token(app());
                if (read) return std::string("token");
                return (read.error().kind == Kind::failed ? "failed: " : "absent: ") + read.error().description;
            });
            if (!outcome) {
                ADD_FAILURE() << oddity.name << " as " << file << ": the read hung or ran out of memory";
                continue;
            }
            EXPECT_NE(outcome->find(oddity.says), std::string::npos)
                << oddity.name << " as " << file << ": " << *outcome;
            if (access) {
                EXPECT_TRUE(outcome->starts_with("failed: ")) << oddity.name << ": " << *outcome;
            }
        }
    }
    // What could not be read back is not stored either.
    auto const too_long = store_refresh_token(app(), std::string(2 << 20, 't'));
    ASSERT_FALSE(too_long.has_value());
    EXPECT_TRUE(too_long.error().message.starts_with("Failed to write to refresh token file: the token is too long"))
        << too_long.error().message;
}

TEST_F(TokenStore, LeftoversOfKilledStoresAreSweptAndNothingElse)
{
    // What a store killed between writing its temporary file and renaming it leaves behind.
    ASSERT_TRUE(store_access_token(app(), "sealed.left.over").has_value());
    // The leftovers get the bytes of a genuinely sealed file, so they look like what an
    // interrupted store would have written.
    const std::string sealed = read_bytes(m_app / "jwt.txt");
    fs::remove(m_app / "jwt.txt");
    write_bytes(m_app / ".jwt.txt.tmp-a1B2c3", sealed);
    write_bytes(m_app / ".refresh.txt.tmp-Zz9yX8", sealed);
    // Not leftovers of ours: other names, a link named like one (its target must survive), and
    // the temporary file of a store still writing, which holds its lock.
    write_bytes(m_root / "outside", "keep");
    fs::create_symlink(m_root / "outside", m_app / ".jwt.txt.tmp-link00");
    // Each name misses the leftover form in one way: the link has the right name with six
    // characters after the dash but is not a regular file, the second has seven characters, and
    // the third lacks the leading dot.
    const std::set<std::string> foreign{".jwt.txt.tmp-link00", ".jwt.txt.tmp-1234567", "jwt.txt.tmp-abcdef"};
    write_bytes(m_app / ".jwt.txt.tmp-1234567", "x");
    write_bytes(m_app / "jwt.txt.tmp-abcdef", "x");
    write_bytes(m_app / ".refresh.txt.tmp-inUse1", "x");
    // A flock belongs to the open file, not to the process, so this lock also holds against the
    // store called below, although both run in the same process and that store opens the file
    // anew.
    int const writer = ::open((m_app / ".refresh.txt.tmp-inUse1").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);

    ASSERT_TRUE(store_refresh_token(app(), "r").has_value());
    // Storing a refresh token sweeps the leftovers of both token files: .jwt.txt.tmp-a1B2c3 must
    // be gone too, although no access token is written here.
    std::set<std::string> expected = foreign;
    expected.insert({"refresh.txt", ".refresh.txt.tmp-inUse1"});
    EXPECT_EQ(names_in(m_app), expected);

    // Once its writer is gone, sign-out sweeps it too.
    ::close(writer);
    // remove_tokens succeeds only when both files exist. refresh.txt is there from the store
    // above, so an access token is added.
    ASSERT_TRUE(store_access_token(app(), "a").has_value());
    ASSERT_TRUE(remove_tokens(app()).has_value());
    expected.erase(".refresh.txt.tmp-inUse1");
    expected.erase("refresh.txt");
    EXPECT_EQ(names_in(m_app), expected);
    EXPECT_EQ(read_bytes(m_root / "outside"), "keep");
}

TEST_F(TokenStore, MissingRefreshTokenFailsWithTheSystemTextAlone)
{
    EXPECT_EQ(read_refresh_token(app()).error(), "No such file or directory (os error 2)");
    // 0xFE cannot occur in UTF-8 and is not the first magic byte, so this is neither a protected
    // file nor readable text.
    write_bytes(m_app / "refresh.txt", "\xFE\xFE");
    EXPECT_FALSE(read_refresh_token(app()).has_value());
}

TEST_F(TokenStore, DamagedProtectedFileFailsClearly)
{
    ASSERT_TRUE(store_access_token(app(), "header.payload.signature").has_value());
    const std::string sealed = read_bytes(m_app / "jwt.txt");

    struct Damage {
        char const* name;
        std::string content;
        char const* says;
    };
    // Toggling one bit always changes the byte, whatever it was, so this case cannot turn into an
    // undamaged file by chance.
    std::string flipped = sealed;
    flipped[flipped.size() - 20] ^= 0x01;
    std::string other_version = sealed;
    // Index 4 is the byte right after the four magic bytes. Setting it to 9 must give a message
    // naming that version instead of a report of altered content.
    other_version[4] = 9;
    // Each variant keeps the magic bytes, so none may fall back to being read as plain text. The
    // two shortened ones differ in their message: 20 bytes are too few to be a whole protected
    // file, while one missing byte leaves a plausible length and is noticed only when the content
    // is checked.
    const Damage damages[] = {
        {"flipped ciphertext bit", flipped, "altered"},
        {"cut short", sealed.substr(0, 20), "truncated"},
        {"last byte lost", sealed.substr(0, sealed.size() - 1), "altered"},
        {"unknown version", other_version, "version 9"},
    };
    for (Damage const& damage : damages) {
        write_bytes(m_app / "jwt.txt", damage.content);
        auto const read = read_access_token(app());
        ASSERT_FALSE(read.has_value()) << damage.name;
        EXPECT_EQ(read.error().kind, Kind::failed) << damage.name;
        EXPECT_NE(read.error().description.find(damage.says), std::string::npos)
            << damage.name << ": " << read.error().description;
    }
}

TEST_F(TokenStore, ProtectedFileNeedsTheSameUsersKey)
{
    ASSERT_TRUE(store_refresh_token(app(), "refresh-token").has_value());

    // Nothing exists in this directory yet, so the read finds no key at all. It must say so and
    // not make one, since a new key could not open the file anyway.
    use_config(m_root / "other-user");
    auto const without_key = read_refresh_token(app());
    ASSERT_FALSE(without_key.has_value());
    EXPECT_NE(without_key.error().find("no token key"), std::string::npos) << without_key.error();

    // Stored in a different app directory so that refresh.txt, sealed with the first key, stays as
    // it was. The next read then has a key, but the wrong one, and the message must tell this from
    // having none.
    ASSERT_TRUE(store_access_token((m_root / "other-app").string(), "x").has_value());  // makes a second key
    auto const other_key = read_refresh_token(app());
    ASSERT_FALSE(other_key.has_value());
    EXPECT_NE(other_key.error().find("another key"), std::string::npos) << other_key.error();

    // Back with the first key the same file opens, so the two failed reads did not change or
    // delete it.
    use_config(m_root / "config");
    EXPECT_EQ(read_refresh_token(app()).value(), "refresh-token");
}

TEST_F(TokenStore, StoreFailuresCarryTheStepsMessage)
{
    // An app-data path naming an ordinary file fails at the directory step, for both stores.
    write_bytes(m_root / "plain-file", "x");
    const std::string file_path = (m_root / "plain-file").string();
    // display() puts "File error: " in front of what `message` holds; the checks below use one or
    // the other.
    EXPECT_EQ(store_access_token(file_path, "t").error().display(),
              "File error: Failed to create directory: File exists (os error 17)");
    EXPECT_EQ(store_refresh_token(file_path, "t").error().message,
              "Failed to create directory: File exists (os error 17)");
    EXPECT_EQ(store_refresh_token((m_root / "plain-file" / "below").string(), "t").error().message,
              "Failed to create directory: Not a directory (os error 20)");
    EXPECT_EQ(store_access_token("", "t").error().message,
              "Failed to create directory: No such file or directory (os error 2)");

    // A directory where no file can be created (procfs refuses new files, even to root).
    if (fs::is_directory("/proc/self")) {
        // The directory already exists, so the directory step passes and the failure comes from
        // creating the temporary file, which has a message of its own for each token.
        auto const refused = store_access_token("/proc/self", "t");
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(refused.error().message.starts_with("Failed to create file for jwt token: "))
            << refused.error().message;
        EXPECT_TRUE(store_refresh_token("/proc/self", "t")
                        .error()
                        .message.starts_with("Failed to create file for refresh token: "));
    }

    // Bytes that could never be read back as text are refused, and the old token kept.
    ASSERT_TRUE(store_access_token(app(), "old").has_value());
    EXPECT_TRUE(store_access_token(app(), "bad \xC3\x28")
                    .error()
                    .message.starts_with("Failed to write to jwt token file: the token is not valid UTF-8 text"));
    EXPECT_EQ(read_access_token(app()).value(), "old");
    // Clears the app directory so that the listing at the end can be compared with refresh.txt
    // alone.
    fs::remove(m_app / "jwt.txt");

    // A directory in the token file's place: the finished file cannot replace it.
    fs::create_directory(m_app / "refresh.txt");
    // Renaming a file onto a directory fails, so this is an error at the last step, after the
    // temporary file was written in full. That file must then be removed by the failing store
    // itself.
    EXPECT_EQ(store_refresh_token(app(), "t").error().display(),
              "File error: Failed to write to refresh token file: Is a directory (os error 21)");
    EXPECT_EQ(names_in(m_app), std::set<std::string>{"refresh.txt"}) << "the temporary file must be removed";
}

TEST_F(TokenStore, UnusableKeyFailsTheWriteStepAndKeepsTheOldToken)
{
    ASSERT_TRUE(store_access_token(app(), "old").has_value());
    write_bytes(m_root / "not-a-dir", "x");
    use_config(m_root / "not-a-dir");  // the key directory cannot be made below a file
    auto const stored = store_access_token(app(), "new");
    ASSERT_FALSE(stored.has_value());
    EXPECT_TRUE(stored.error().message.starts_with("Failed to write to jwt token file: ")) << stored.error().message;
    EXPECT_EQ(names_in(m_app), std::set<std::string>{"jwt.txt"});

    use_config(m_root / "config");
    EXPECT_EQ(read_access_token(app()).value(), "old");

    // The first store made this key file, so its directory exists. A damaged key must stop the
    // store instead of being replaced without a word: with a new key, the tokens sealed under the
    // old one could no longer be read.
    write_bytes(key_file(), "not a key\n");
    auto const damaged = store_access_token(app(), "new");
    ASSERT_FALSE(damaged.has_value());
    EXPECT_NE(damaged.error().message.find("damaged"), std::string::npos) << damaged.error().message;
}

TEST_F(TokenStore, AKeyInASecretServiceThatIsGoneGivesWayToAKeyFile)
{
    // No store has run yet in this test, so the directory for the key file has to be made by hand
    // before write_bytes can create a file in it.
    fs::create_directories(key_file().parent_path());
    for (bool const bus_configured : {true, false}) {
        // Written again on each pass, because the first pass replaces this marker with a real key.
        // The two passes cover an address where nothing listens and no address at all.
        write_bytes(key_file(), "secret-service\n");
        if (bus_configured)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (m_root / "no-bus").string()).c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

        testing::internal::CaptureStderr();
        auto const stored = store_access_token(app(), "t");
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(stored.has_value()) << stored.error().message;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find(key_file().string()), std::string::npos) << said;
        // 64 hex digits, which stand for 32 bytes, and one newline make 65.
        EXPECT_EQ(read_bytes(key_file()).size(), 65u) << "the key itself, in hex, and a line end";
        EXPECT_EQ(read_access_token(app()).value(), "t");
    }
}

TEST_F(TokenStore, ConcurrentFirstStoresAgreeOnOneKey)
{
    // Several processes create the user's key at the same moment; afterwards every token each of
    // them stored must be readable with the one key that remains.
    constexpr int processes = 6;
    // A starting gate: nobody writes to this pipe. A child's read returns at end of file, once the
    // last write end is closed, so every child must close its inherited copy first; a single one
    // kept open would leave them all waiting.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(start[1]);
            char go;
            (void)!::read(start[0], &go, 1);  // wait until all children exist
            // Each child has its own app directory and shares only the configuration directory, so
            // the key is the one thing they compete for.
            bool const ok = store_access_token((m_root / ("app" + std::to_string(i))).string(),
                                               "token-" + std::to_string(i))
                                .has_value();
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    ::close(start[0]);
    ::close(start[1]);  // releases every child at once
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int i = 0; i < processes; ++i) {
        auto const read = read_access_token((m_root / ("app" + std::to_string(i))).string());
        // A token sealed with a key that lost the race would fail here, as it could not be opened
        // with the key that stayed. On failure the comparison shows an empty string, with the
        // reader's description beside it.
        EXPECT_EQ(read ? *read : std::string(), "token-" + std::to_string(i)) << (read ? "" : read.error().description);
    }
    // The lock file stays behind by design of this check; a leftover temporary key file would make
    // the sets differ.
    EXPECT_EQ(names_in(key_file().parent_path()), (std::set<std::string>{"token-key", "token-key.lock"}));
}

/// Starts `argv` with `prepare` run in the child first; stdout and stderr go nowhere.
pid_t spawn(std::vector<std::string> const& argv, std::function<void()> const& prepare)
{
    const pid_t child = ::fork();
    // The parent leaves here, with the child's pid or with -1 when the fork failed. Everything
    // below runs in the child.
    if (child != 0) return child;
    int const null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    prepare();
    // execvp wants an array of non-const pointers that ends in a null pointer. The pointers refer
    // to the strings in `argv`, which stay alive until the program is replaced.
    std::vector<char*> args;
    for (auto const& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

// Looks through the same variable that execvp uses in spawn(), so a program found here is one that
// spawn() can start by its bare name.
bool on_path(std::string const& program)
{
    char const* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// 200 tries 50 ms apart give at least 10 s, plus the time `ready` itself takes. The condition is
// tested before the first sleep, so something already there costs no delay.
bool wait_until(std::function<bool()> const& ready)
{
    // Generous: a loaded two-core machine can take seconds to start the keyring daemon.
    for (int tries = 0; tries < 200; ++tries) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

/// A private session bus (no service activation, so nothing is started behind the test's back)
/// with a real keyring daemon serving the Secret Service on it, unlocked with a throwaway password.
class SecretServiceKey : public TokenStore {
protected:
    void SetUp() override
    {
        // Must come first: it makes m_root, in which the socket, the configuration and the home
        // directory are placed, and removes the user's own bus address.
        TokenStore::SetUp();
        // Skipping returns from SetUp and the test body is not run, but TearDown still is; it then
        // finds both pids at -1.
        if (!on_path("dbus-daemon") || !on_path("gnome-keyring-daemon") || !on_path("dbus-send")) {
            GTEST_SKIP() << "dbus-daemon, dbus-send or gnome-keyring-daemon is not installed";
        }
        const fs::path socket = m_root / "bus";
        const fs::path config = m_root / "bus.conf";
        write_bytes(config, "<busconfig><type>session</type><listen>unix:path=" + socket.string()
                                + "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                  "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                  "<allow own=\"*\"/></policy></busconfig>");
        // With --nofork the daemon stays in the process that was started, so m_bus is the pid to
        // signal and wait for at the end.
        m_bus = spawn({"dbus-daemon", "--nofork", "--config-file=" + config.string()}, [] {});
        ASSERT_TRUE(wait_until([&] { return fs::exists(socket); })) << "the session bus did not start";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);

        // The keyring daemon gets its password on standard input. The child closes its copy of the
        // write end, as does the parent after writing, so that the daemon sees the input end after
        // the four bytes.
        int password[2];
        ASSERT_EQ(::pipe(password), 0);
        const fs::path home = m_root / "home";
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
        m_keyring = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, [&] {
            ::dup2(password[0], 0);
            ::close(password[1]);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
            ::unsetenv("DISPLAY");
        });
        ::close(password[0]);
        (void)!::write(password[1], "test", 4);
        ::close(password[1]);
        // A running process is not enough: the store can reach the service only once its name is
        // owned on the bus. The exit status of the pipeline is that of grep, so 0 means that the
        // bus answered true.
        ASSERT_TRUE(wait_until([] {
            return std::system("dbus-send --session --reply-timeout=500 --print-reply --dest=org.freedesktop.DBus / "
                               "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets "
                               "2>/dev/null | grep -q 'boolean true'")
                   == 0;
        })) << "the keyring daemon did not take the Secret Service name";
    }
    void TearDown() override
    {
        // The keyring goes first, while its bus is still there. SIGCONT comes before SIGTERM
        // because a test may have stopped the daemon, and a stopped process acts on SIGTERM only
        // once it continues; without it the wait would not return.
        for (const pid_t pid : {m_keyring, m_bus}) {
            // This guard is essential: kill with pid -1 signals every process the user is allowed
            // to signal, not none.
            if (pid <= 0) continue;
            ::kill(pid, SIGCONT);
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        TokenStore::TearDown();
    }

    pid_t m_bus = -1;
    pid_t m_keyring = -1;
};

TEST_F(SecretServiceKey, KeyLivesInTheSecretServiceWaitsOutASilentOneAndLeavesAGoneOne)
{
    ASSERT_TRUE(store_access_token(app(), "kept.in.keyring").has_value());
    EXPECT_EQ(read_bytes(key_file()), "secret-service\n") << "the choice is recorded, not the key";
    EXPECT_EQ(read_access_token(app()).value(), "kept.in.keyring");

    // A keyring that stops answering must not hang the command, nor be replaced by a new key.
    ::kill(m_keyring, SIGSTOP);
    auto const started = std::chrono::steady_clock::now();
    // The silence must come out as a failed read and not as an absent token, which would look as
    // if the user had never signed in.
    auto const read = read_access_token(app());
    auto const waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, Kind::failed);
    EXPECT_NE(read.error().description.find("did not answer"), std::string::npos) << read.error().description;
    EXPECT_LT(waited, std::chrono::seconds(5));  // the deadline is 1 s; the rest is slack for a busy machine
    EXPECT_EQ(read_bytes(key_file()), "secret-service\n");

    ::kill(m_keyring, SIGCONT);
    // The same process reads the token again, so one timeout must not make it give up on the
    // service for good.
    EXPECT_EQ(read_access_token(app()).value(), "kept.in.keyring");

    // A keyring that is gone for good gives way to a key file at the next store, said once on
    // stderr. (In this same test: GLib keeps its first session bus for the life of the process.)
    ::kill(m_keyring, SIGTERM);
    ::waitpid(m_keyring, nullptr, 0);
    // The daemon is already reaped, and its pid may be given to another process; -1 keeps TearDown
    // from signalling that one.
    m_keyring = -1;
    testing::internal::CaptureStderr();
    auto const stored = store_refresh_token(app(), "signed in again");
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(read_bytes(key_file()).size(), 65u) << "the key itself, in hex, and a line end";
    EXPECT_EQ(read_refresh_token(app()).value(), "signed in again");
    // The token sealed with the keyring's key no longer reads: the user signs in again once.
    auto const old = read_access_token(app());
    ASSERT_FALSE(old.has_value());
    EXPECT_NE(old.error().description.find("another key"), std::string::npos) << old.error().description;
    testing::internal::CaptureStderr();
    // The key file now holds a key, so this store uses it directly and has nothing to announce. It
    // also replaces the access token that could no longer be read.
    ASSERT_TRUE(store_access_token(app(), "a").has_value());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the move is said once";
}

// The two `present` fields set up the files, the two `left` fields say which must still exist
// afterwards, and `succeeds` is the expected result of the call.
struct RemoveCase {
    char const* name;
    bool refresh_present;
    bool access_present;
    bool succeeds;
    bool refresh_left;
    bool access_left;
};

class RemoveTokens : public TokenStore, public testing::WithParamInterface<RemoveCase> { };

// A failure does not undo what was done before it. With only refresh.txt present, it is deleted
// and the call then fails on jwt.txt, so an error is returned although no token is left.
TEST_P(RemoveTokens, DeletesRefreshThenAccessStoppingAtTheFirstFailure)
{
    auto const& c = GetParam();
    if (c.refresh_present) write_bytes(m_app / "refresh.txt", "r");
    if (c.access_present) write_bytes(m_app / "jwt.txt", "a");
    auto const removed = remove_tokens(app());
    if (c.succeeds) {
        EXPECT_TRUE(removed.has_value());
    } else {
        EXPECT_EQ(removed.error(), "No such file or directory (os error 2)");
    }
    EXPECT_EQ(fs::exists(m_app / "refresh.txt"), c.refresh_left);
    EXPECT_EQ(fs::exists(m_app / "jwt.txt"), c.access_left);
}

// In "RefreshMissing" the first deletion fails, so jwt.txt is never reached and stays, the one
// case with a file left. The lambda turns each name into part of the test's name, so the names may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RemoveTokens,
                         testing::Values(RemoveCase{"Both", true, true, true, false, false},
                                         RemoveCase{"RefreshMissing", false, true, false, false, true},
                                         RemoveCase{"AccessMissing", true, false, false, false, false},
                                         RemoveCase{"Neither", false, false, false, false, false}),
                         [](auto const& info) { return info.param.name; });

TEST_F(TokenStore, RemoveCreatesAMissingDirectoryThenFailsOnRefresh)
{
    const fs::path missing = m_root / "new" / "app";
    // The error is about refresh.txt, not the directory: the checks below show that both missing
    // levels were made before the deletion was tried.
    EXPECT_EQ(remove_tokens(missing.string()).error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(fs::is_directory(missing));
    EXPECT_EQ(mode_of(missing), 0700u);

    // An ordinary file in the directory's place fails at the directory step, with the bare system
    // text and not the "Failed to create directory: " prefix the stores put before it.
    write_bytes(m_root / "plain-file", "x");
    EXPECT_EQ(remove_tokens((m_root / "plain-file").string()).error(), "File exists (os error 17)");
}

}  // namespace
