// The token files' lock on Windows: a named mutex in the session's namespace, named after the
// directory's full path (case folded, as the file system folds it). A directory cannot be locked
// with LockFileEx, and a lock file beside the tokens would be state of its own; the mutex needs
// neither, and one abandoned by a process that died is handed to the next waiter.
// A mutex belongs to the thread that took it: the lock is always released by the thread that took
// it, within one synchronous step.
#include "auth/token_lock.hpp"

#include <windows.h>

#include <utility>

#include "runtime/text_windows.hpp"

namespace brisvane::auth {
namespace {

/// "Local\brisvane-token-files-" and the 64-bit FNV-1a hash of the folded full path in hex: a
/// mutex name allows no backslash after the namespace and at most MAX_PATH characters.
std::expected<std::wstring, DWORD> mutex_name(std::string const& dir)
{
    auto const wide = to_utf16(dir);
    if (!wide || wide->empty()) return std::unexpected(DWORD{ERROR_INVALID_NAME});
    DWORD const full_size = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
    if (full_size == 0) return std::unexpected(::GetLastError());
    std::wstring full(full_size, L'\0');
    DWORD const written = ::GetFullPathNameW(wide->c_str(), full_size, full.data(), nullptr);
    if (written == 0 || written >= full_size) return std::unexpected(::GetLastError());
    full.resize(written);
    while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/'))
        full.pop_back();
    std::wstring folded(full.size(), L'\0');
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, full.data(), static_cast<int>(full.size()),
                        folded.data(), static_cast<int>(folded.size()), nullptr, nullptr, 0)
        == 0)
        return std::unexpected(::GetLastError());
    std::uint64_t hash = 14695981039346656037ull;
    for (wchar_t c : folded) {
        for (unsigned char byte : {static_cast<unsigned char>(c & 0xFF), static_cast<unsigned char>(c >> 8)}) {
            hash ^= byte;
            hash *= 1099511628211ull;
        }
    }
    std::wstring name = L"Local\\brisvane-token-files-";
    for (int shift = 60; shift >= 0; shift -= 4)
        name += L"0123456789abcdef"[(hash >> shift) & 0xF];
    return name;
}

}  // namespace

std::expected<TokenFilesLock, std::string> TokenFilesLock::take(std::string const& dir)
{
    auto name = mutex_name(dir);
    if (!name) return std::unexpected(windows_error_description(name.error()));
    HANDLE const mutex = ::CreateMutexW(nullptr, FALSE, name->c_str());
    if (!mutex) return std::unexpected(windows_error_description(::GetLastError()));
    // WAIT_ABANDONED: the holder died; its change to the files was a whole-file replacement each,
    // so the files are as intact as after any crash, and the lock is ours.
    DWORD const waited = ::WaitForSingleObject(mutex, INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        DWORD const error = waited == WAIT_FAILED ? ::GetLastError() : DWORD{ERROR_INVALID_FUNCTION};
        ::CloseHandle(mutex);
        return std::unexpected(windows_error_description(error));
    }
    return TokenFilesLock(reinterpret_cast<std::intptr_t>(mutex));
}

TokenFilesLock::TokenFilesLock(TokenFilesLock&& other) noexcept : m_handle(std::exchange(other.m_handle, released)) { }

TokenFilesLock::~TokenFilesLock()
{
    if (m_handle == released) return;
    HANDLE const mutex = reinterpret_cast<HANDLE>(m_handle);
    ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
}

}  // namespace brisvane::auth
