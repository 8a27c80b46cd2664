// The lock under which the token files of one app-data directory change: every sign-in, sign-out
// and renewal store takes it, in every thread and every process of the user (the app and any
// number of brisvane-cli runs), so that each sees the pair whole. It persists nothing: on Linux it
// is flock on the directory itself, on Windows a named mutex derived from the directory's path.
// Both are released by the system when their holder dies.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace brisvane::auth {

class TokenFilesLock {
public:
    /// Waits for the lock of the existing directory `dir`; the system's description when the
    /// directory cannot be opened or locked.
    [[nodiscard]] static std::expected<TokenFilesLock, std::string> take(std::string const& dir);

    TokenFilesLock(TokenFilesLock&& other) noexcept;
    TokenFilesLock& operator=(TokenFilesLock&&) = delete;
    TokenFilesLock(TokenFilesLock const&) = delete;
    TokenFilesLock& operator=(TokenFilesLock const&) = delete;
    ~TokenFilesLock();

private:
    static constexpr std::intptr_t released = -1;
    explicit TokenFilesLock(std::intptr_t handle) : m_handle(handle) { }

    std::intptr_t m_handle;  ///< a directory fd on Linux, a mutex HANDLE on Windows
};

}  // namespace brisvane::auth
