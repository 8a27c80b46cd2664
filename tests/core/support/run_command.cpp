// Test helpers: synchronous command runs, token making, temporary directories.
#include "support/run_command.hpp"

#include <cstdlib>
#include <future>
#include <stdexcept>

#include "support/test_peer.hpp"

namespace brisvane::testing {
namespace {

// Encodes without padding, as token segments need: "Man" gives "TWFu", "Ma" gives "TWE" and "M"
// gives "TQ".
std::string base64url(std::string const& bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended over its
        // neighbours in the 24-bit group.
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        for (int shift : {18, 12, 6, 0})
            out.push_back(alphabet[(v >> shift) & 63]);
    }
    // One byte left over fills two characters, two bytes fill three; the missing low bits are
    // zero.
    if (bytes.size() - i == 1) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63]};
    } else if (bytes.size() - i == 2) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63]};
    }
    return out;
}

}  // namespace

// Turns the callback of dispatch into a blocking call through a promise. The wait has no time-out,
// so a command that never answers blocks the caller. An unhandled name returns its error text
// without waiting.
CommandResult run_command(Core& core, std::string const& name, nlohmann::json arguments)
{
    std::promise<CommandResult> promise;
    auto answer = promise.get_future();
    auto dispatched = core.dispatch(name, std::move(arguments),
                                    [&promise](CommandResult result) { promise.set_value(std::move(result)); });
    if (dispatched == Dispatch::not_handled) return std::unexpected(command_not_found_text(name));
    return answer.get();
}

// The CA path goes into the environment before the core starts. The setting is process-wide,
// replaces an earlier value and stays after the call. A core that fails to start becomes an
// exception with its error text.
std::unique_ptr<Core> start_core(std::string const& knowledge_url, std::string const& questions_url, Workers workers)
{
    ::setenv("SSL_CERT_FILE", test_certificates().ca_file.c_str(), 1);
    auto core = Core::start(Settings{knowledge_url, questions_url}, workers);
    if (!core) throw std::runtime_error(core.error());
    return std::move(*core);
}

// The tag is appended as it stands and is no computed signature; different tags make distinct
// tokens with the same expiry.
std::string token_with_exp(std::int64_t exp, std::string const& tag)
{
    return base64url(R"({"alg":"HS256"})") + "." + base64url(R"({"exp":)" + std::to_string(exp) + "}") + "." + tag;
}

std::string unexpired_token(std::string const& tag)
{
    return token_with_exp(4102444800, tag);  // 2100-01-01T00:00:00Z
}

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array.
    char pattern[] = "/tmp/brisvane-test-XXXXXX";
    m_path = mkdtemp(pattern);
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

}  // namespace brisvane::testing
