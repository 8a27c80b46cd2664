// Per-user protection on Windows: the system's per-user data protection (DPAPI), which ties the
// protected bytes to the signed-in account on this computer and keeps the key itself.
#include "auth/protect.hpp"

#include <windows.h>
#include <dpapi.h>

#include <cstring>
#include <system_error>

namespace brisvane::auth {
namespace {

/// Every DPAPI blob starts with its version (1, little-endian) and the provider's identifier
/// {df9d8cd0-1501-11d1-8c7a-00c04fc297eb}; text files never start with these NUL-laden bytes.
constexpr unsigned char blob_header[] = {0x01, 0x00, 0x00, 0x00, 0xD0, 0x8C, 0x9D, 0xDF, 0x01, 0x15,
                                         0xD1, 0x11, 0x8C, 0x7A, 0x00, 0xC0, 0x4F, 0xC2, 0x97, 0xEB};

std::string last_error_description()
{
    const DWORD error = ::GetLastError();
    return std::system_category().message(static_cast<int>(error)) + " (os error " + std::to_string(error) + ")";
}

/// Takes ownership of a DPAPI output buffer, copies it out and frees it.
std::string take_blob(DATA_BLOB& blob, bool wipe)
{
    std::string bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
    if (wipe) ::SecureZeroMemory(blob.pbData, blob.cbData);
    ::LocalFree(blob.pbData);
    return bytes;
}

}  // namespace

bool is_protected(std::string_view content)
{
    return content.size() >= sizeof blob_header && std::memcmp(content.data(), blob_header, sizeof blob_header) == 0;
}

std::expected<std::string, std::string> protect_for_user(std::string_view text)
{
    DATA_BLOB input{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
    DATA_BLOB output{};
    if (!::CryptProtectData(&input, L"brisvane token", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &output)) {
        return std::unexpected(last_error_description());
    }
    return take_blob(output, false);
}

std::expected<std::string, std::string> unprotect_for_user(std::string_view content)
{
    DATA_BLOB input{static_cast<DWORD>(content.size()),
                    reinterpret_cast<BYTE*>(const_cast<char*>(content.data()))};
    DATA_BLOB output{};
    if (!::CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)) {
        return std::unexpected(last_error_description());
    }
    return take_blob(output, true);
}

std::string os_error_description(int error_number)
{
    return std::generic_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace brisvane::auth
