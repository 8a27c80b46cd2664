// Helpers for driving the core in tests: run one command to its answer, make tokens.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/core.hpp"

namespace brisvane::testing {

/// Dispatches the command and waits for its one reply.
[[nodiscard]] CommandResult run_command(Core& core, std::string const& name, nlohmann::json arguments);

/// The answer as it reads in a test's failure message: the text, or "failed: " and the failure.
[[nodiscard]] inline std::string shown(CommandResult const& result)
{
    return result ? *result : "failed: " + result.error();
}

/// A core whose both services are at the given base URLs, trusting only the test CA.
[[nodiscard]] std::unique_ptr<Core> start_core(std::string const& knowledge_url, std::string const& questions_url,
                                               Workers workers = Workers::pool);

/// A three-segment token whose payload carries the given `exp`.
[[nodiscard]] std::string token_with_exp(std::int64_t exp, std::string const& tag = "sig");

/// A token that stays valid for the life of any test run.
[[nodiscard]] std::string unexpired_token(std::string const& tag = "sig");

/// A fresh empty directory under /tmp, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    [[nodiscard]] std::filesystem::path const& path() const { return m_path; }
    [[nodiscard]] std::string str() const { return m_path.string(); }

private:
    std::filesystem::path m_path;
};

}  // namespace brisvane::testing
