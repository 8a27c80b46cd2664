// Per-user protection on Windows: the system's per-user data protection (DPAPI), which ties the
// protected bytes to the signed-in account on this computer and keeps the key itself.
#include "auth/protect.hpp"

#include <windows.h>
#include <dpapi.h>

#include <system_error>

namespace brisvane::auth {
namespace {

/// A protected blob starts with its version (1, little-endian) and then, on Windows, the data
/// protection provider's identifier {df9d8cd0-1501-11d1-8c7a-00c04fc297eb}; wine's crypt32 writes
/// its own marker, "Wine Crypt32 ok" and a NUL, in that place. Text files never start with either:
/// both hold NUL bytes. Wine's form can go when the tests run on Windows itself.
constexpr std::string_view windows_blob_header{
    "\x01\x00\x00\x00\xD0\x8C\x9D\xDF\x01\x15\xD1\x11\x8C\x7A\x00\xC0\x4F\xC2\x97\xEB", 20};
constexpr std::string_view wine_blob_header{"\x01\x00\x00\x00Wine Crypt32 ok\x00", 20};

std::string last_error_description()
{
    const DWORD error = ::GetLastError();
    return std::system_category().message(static_cast<int>(error)) + " (os error " + std::to_string(error) + ")";
}

/// Takes ownership of a DPAPI output buffer, copies it out and frees it.
std::string take_blob(DATA_BLOB& blob, bool wipe)
{
    std::string bytes(reinterpret_cast<char const*>(blob.pbData), blob.cbData);
    if (wipe) ::SecureZeroMemory(blob.pbData, blob.cbData);
    ::LocalFree(blob.pbData);
    return bytes;
}

}  // namespace

bool is_protected(std::string_view content)
{
    return content.starts_with(windows_blob_header) || content.starts_with(wine_blob_header);
}

std::expected<std::string, std::string> protect_for_user(std::string_view text)
{
    DATA_BLOB input{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
    DATA_BLOB output{};
    if (!::CryptProtectData(&input, L"brisvane token", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)) {
        return std::unexpected(last_error_description());
    }
    return take_blob(output, false);
}

std::expected<std::string, std::string> unprotect_for_user(std::string_view content)
{
    DATA_BLOB input{static_cast<DWORD>(content.size()), reinterpret_cast<BYTE*>(const_cast<char*>(content.data()))};
    DATA_BLOB output{};
    if (!::CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)) {
        return std::unexpected(last_error_description());
    }
    return take_blob(output, true);
}

}  // namespace brisvane::auth
