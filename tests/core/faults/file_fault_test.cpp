// Faults injected through the file system: an app-data directory that is read-only, a file where
// the directory should be, a full file system (bytes, then inodes), and a sealed token file cut
// short at every length or with any one bit flipped. Each ends in its failure text, and the token
// files hold what they held before.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "auth/protect.hpp"
#include "auth/token_store.hpp"
#include "faults/token_files.hpp"
#include "runtime/os_error.hpp"
#include "support/run_command.hpp"
#include "support/test_peer.hpp"

namespace brisvane {
namespace {

using testing::Answer;
using testing::Recorded;
using testing::TestPeer;
using json = nlohmann::json;
namespace fs = std::filesystem;

std::string const jwt_answer = R"({"jwt_token":"NEW.TOKEN.x","user_id":"42","valid":true})";

std::string os_error(int error)
{
    return os_error_description(error);
}

/// A tmpfs mounted at a fresh directory for the test's life, when the process may mount one.
class SmallTmpfs {
public:
    explicit SmallTmpfs(std::string const& options)
    {
        m_path = m_root.path() / "mnt";
        fs::create_directory(m_path);
        if (::mount("tmpfs", m_path.c_str(), "tmpfs", 0, options.c_str()) == 0)
            m_mounted = true;
        else
            m_error = std::strerror(errno);
    }
    ~SmallTmpfs()
    {
        if (m_mounted) ::umount2(m_path.c_str(), MNT_DETACH);
    }
    [[nodiscard]] bool mounted() const { return m_mounted; }
    [[nodiscard]] std::string const& why_not() const { return m_error; }
    [[nodiscard]] fs::path const& path() const { return m_path; }
    [[nodiscard]] bool remount_read_only() const
    {
        return ::mount("tmpfs", m_path.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    testing::TempDir m_root;
    fs::path m_path;
    bool m_mounted = false;
    std::string m_error;
};

/// Fills the file system holding `dir` to the last byte, or to the last inode.
void fill(fs::path const& dir, bool inodes)
{
    for (int i = 0;; ++i) {
        std::ofstream out(dir / ("filler-" + std::to_string(i)), std::ios::binary);
        if (!out) return;  // no inode left
        if (inodes) continue;
        std::string block(4096, 'f');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) { }
        return;
    }
}

/// A knowledge service that signs in and exchanges tokens without fault.
class FileFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        knowledge.answer([](Recorded const& request) {
            if (request.target == "/accounts/login") return Answer{200, "refresh-from-login", "text/plain"};
            if (request.target == "/accounts/validate") return Answer{200, jwt_answer};
            return Answer{200, R"({"first_name":"A","last_name":"B","username":"ab"})"};
        });
    }

    /// Stores the tokens of an earlier sign-in: an expired access token, so commands renew.
    void store_earlier_tokens(fs::path const& dir)
    {
        ASSERT_TRUE(auth::store_refresh_token(dir.string(), "refresh-earlier"));
        ASSERT_TRUE(auth::store_access_token(dir.string(), testing::token_with_exp(1)));
    }

    struct Expect {
        char const* command;
        std::string failure;
    };
    /// Runs each command on `dir` and checks its failure and that no file there changed.
    void expect_failures(fs::path const& dir, std::vector<Expect> const& table)
    {
        auto before = testing::directory_bytes(dir);
        for (auto const& [command, failure] : table) {
            json arguments = {{"app_data_dir", dir.string()}};
            if (std::string_view(command) == "signin") {
                arguments["username"] = "u";
                arguments["password"] = "p";
            }
            EXPECT_EQ(testing::shown(testing::run_command(*core, command, arguments)), "failed: " + failure) << command;
            EXPECT_EQ(testing::directory_bytes(dir), before) << command << " changed the files";
        }
    }

    TestPeer knowledge;
    std::unique_ptr<Core> core = testing::start_core(knowledge.base_url(), knowledge.base_url());
};

TEST_F(FileFaults, ReadOnlyAppDataDirectory)
{
    // Root writes through permission bits, so a read-only mount stands in for them where it can.
    SmallTmpfs tmpfs("size=256k,mode=0700");
    fs::path dir;
    int error = EROFS;
    testing::TempDir fallback;
    if (tmpfs.mounted()) {
        dir = tmpfs.path();
        store_earlier_tokens(dir);
        ASSERT_TRUE(tmpfs.remount_read_only());
    } else if (::geteuid() != 0) {
        dir = fallback.path();
        store_earlier_tokens(dir);
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
        error = EACCES;
    } else {
        GTEST_SKIP() << "running as root without the right to mount a tmpfs (" << tmpfs.why_not()
                     << "): no way to make a read-only directory";
    }
    expect_failures(dir,
                    {
                        // Sign-in drops the old access token first.
                        {"signin", "File error: Failed to write to jwt token file: " + os_error(error)},
                        {"check_sign_in_status", "File error: Failed to create file for jwt token: " + os_error(error)},
                        {"get_account_details", "File error: Failed to create file for jwt token: " + os_error(error)},
                        {"handle_sign_out", os_error(error)},
                    });
    if (error == EACCES) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
}

TEST_F(FileFaults, AFileWhereTheDirectoryShouldBe)
{
    testing::TempDir data;
    auto file = data.path() / "com.brisvane.app";
    std::ofstream(file) << "not a directory";
    auto before = testing::directory_bytes(data.path());
    for (auto const& [command, failure] : std::vector<Expect>{
             {"signin", "File error: Failed to create directory: " + os_error(EEXIST)},
             {"get_account_details", os_error(ENOTDIR)},
             {"handle_sign_out", os_error(EEXIST)},
         }) {
        json arguments = {{"app_data_dir", file.string()}, {"username", "u"}, {"password", "p"}};
        EXPECT_EQ(testing::shown(testing::run_command(*core, command, arguments)), "failed: " + failure) << command;
    }
    EXPECT_EQ(testing::run_command(*core, "check_sign_in_status", {{"app_data_dir", file.string()}}), "false");
    EXPECT_EQ(testing::directory_bytes(data.path()), before);
}

TEST_F(FileFaults, AFullFileSystemKeepsTheEarlierTokens)
{
    for (bool inodes : {false, true}) {
        SmallTmpfs tmpfs(inodes ? "size=1m,nr_inodes=16,mode=0700" : "size=64k,mode=0700");
        if (!tmpfs.mounted())
            GTEST_SKIP() << "mounting a small tmpfs needs the right to mount (" << tmpfs.why_not() << ")";
        store_earlier_tokens(tmpfs.path());
        fill(tmpfs.path(), inodes);
        std::string step = inodes ? "create file for" : "write to";
        // Not sign-in: it removes the old access token first, which makes room for the new ones.
        expect_failures(tmpfs.path(),
                        {
                            {"check_sign_in_status", "File error: Failed to " + step + " jwt token"
                                                         + (inodes ? ": " : " file: ") + os_error(ENOSPC)},
                        });
        EXPECT_EQ(auth::read_refresh_token(tmpfs.path().string()), "refresh-earlier");
    }
}

/// The failure a reader gives for a sealed jwt.txt cut to `length` bytes of its `full` length.
std::string cut_failure(std::size_t length)
{
    constexpr std::size_t smallest_sealed = 5 + 12 + 16;  // header, nonce, tag
    if (length == 0) return os_error(ENOENT);  // an empty token renews, and there is no refresh token
    if (length < 4) return "token file is not valid UTF-8 text (malformed sequence at byte 0)";
    if (length < smallest_sealed) return "protected token file cannot be read: the protected content is truncated";
    return "protected token file cannot be read: the content was altered or protected with another key";
}

TEST_F(FileFaults, ASealedTokenCutShortOrWithOneBitFlippedIsNeverUsed)
{
    testing::TempDir data;
    ASSERT_TRUE(auth::store_access_token(data.str(), testing::unexpired_token()));
    auto jwt = data.path() / "jwt.txt";
    std::string sealed = testing::directory_bytes(data.path()).at("jwt.txt");
    auto account = [&](std::string const& content) {
        std::ofstream(jwt, std::ios::binary | std::ios::trunc).write(content.data(), std::streamsize(content.size()));
        auto result = testing::run_command(*core, "get_account_details", {{"app_data_dir", data.str()}});
        EXPECT_EQ(testing::directory_bytes(data.path()).at("jwt.txt"), content) << "the reader changed jwt.txt";
        return result;
    };

    int cases = 0;
    for (std::size_t length = 0; length < sealed.size(); ++length, ++cases)
        EXPECT_EQ(account(sealed.substr(0, length)), std::unexpected(cut_failure(length))) << "cut to " << length;

    for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit, ++cases) {
        std::string flipped = sealed;
        flipped[bit / 8] ^= static_cast<char>(1 << (bit % 8));
        auto result = account(flipped);
        ASSERT_FALSE(result.has_value()) << "bit " << bit << " flipped still signs in";
        if (bit / 8 >= 5)
            EXPECT_EQ(result, std::unexpected(cut_failure(sealed.size()))) << "bit " << bit;
        else if (bit / 8 == 4)
            EXPECT_EQ(result, std::unexpected("protected token file cannot be read: the protected content has an "
                                              "unknown format version "
                                              + std::to_string(1 ^ (1 << (bit % 8)))));
        else  // no longer sealed: read as plain text, which it is not, or as a token without `exp`
            EXPECT_TRUE(result.error().starts_with("token file is not valid UTF-8 text")
                        || result.error() == os_error(ENOENT))
                << "bit " << bit << ": " << result.error();
    }
    std::printf("%d altered sealed token files refused\n", cases);
    RecordProperty("cases", cases);
}

}  // namespace
}  // namespace brisvane
