// The token files' operations on Windows: wide-character paths, binary handles, CREATE_NEW
// temporaries and MoveFileExW to replace the target in one step.
#include "auth/token_files.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "runtime/text_windows.hpp"

namespace brisvane::auth {

const PathRules native_path_rules{"\\/", '\\'};

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using FileHandle = std::unique_ptr<void, HandleCloser>;

FileHandle open_handle(std::wstring const& path, DWORD access, DWORD disposition)
{
    HANDLE handle = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    return FileHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

bool is_directory(std::wstring const& path)
{
    DWORD const attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::expected<void, DWORD> make_directories_error(std::string const& dir)
{
    auto wide = to_utf16(dir);
    if (!wide) return std::unexpected(DWORD{ERROR_INVALID_NAME});
    if (wide->empty()) return std::unexpected(DWORD{ERROR_PATH_NOT_FOUND});
    if (::CreateDirectoryW(wide->c_str(), nullptr)) return {};
    DWORD const error = ::GetLastError();
    if (is_directory(*wide)) return {};
    if (error != ERROR_PATH_NOT_FOUND) return std::unexpected(error);
    std::string const parent = parent_path(dir);
    if (parent.empty()) return std::unexpected(error);
    if (auto made = make_directories_error(parent); !made) return made;
    if (::CreateDirectoryW(wide->c_str(), nullptr) || is_directory(*wide)) return {};
    return std::unexpected(::GetLastError());
}

/// A name no other store picks: 64 random bits from the system's generator, in hex.
std::string random_suffix()
{
    unsigned char bytes[8]{};
    ::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    static constexpr char hex[] = "0123456789abcdef";
    std::string suffix;
    for (unsigned char byte : bytes) {
        suffix += hex[byte >> 4];
        suffix += hex[byte & 0x0F];
    }
    return suffix;
}

}  // namespace

std::expected<std::string, ReadFault> read_whole_file(std::string const& path)
{
    auto const wide = to_utf16(path);
    FileHandle file = wide && !wide->empty() ? open_handle(*wide, GENERIC_READ, OPEN_EXISTING) : nullptr;
    if (!file) {
        DWORD const error = !wide ? ERROR_INVALID_NAME : wide->empty() ? ERROR_PATH_NOT_FOUND : ::GetLastError();
        return std::unexpected(ReadFault{ReadFault::Step::open, windows_error_description(error)});
    }
    // Anything but a file on disk (a named pipe, a console, a character device) is refused before
    // a byte is read.
    switch (::GetFileType(file.get())) {
    case FILE_TYPE_DISK: break;
    case FILE_TYPE_PIPE:
        return std::unexpected(ReadFault{ReadFault::Step::read, "the token file is a named pipe, not a regular file"});
    case FILE_TYPE_CHAR:
        return std::unexpected(
            ReadFault{ReadFault::Step::read, "the token file is a character device, not a regular file"});
    default: return std::unexpected(ReadFault{ReadFault::Step::read, "the token file is not a regular file"});
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info))
        return std::unexpected(ReadFault{ReadFault::Step::read, last_error_description()});
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return std::unexpected(ReadFault{ReadFault::Step::read, windows_error_description(ERROR_DIRECTORY)});
    std::string content;
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
            return std::unexpected(ReadFault{ReadFault::Step::read, last_error_description()});
        if (got == 0) break;
        content.append(buffer, got);
        if (content.size() > max_token_file_bytes)
            return std::unexpected(ReadFault{ReadFault::Step::read, "the token file is larger than 1 MiB"});
    }
    return content;
}

std::expected<void, std::string> make_directories(std::string const& dir)
{
    if (auto made = make_directories_error(dir); !made) return std::unexpected(windows_error_description(made.error()));
    return {};
}

std::expected<TemporaryFile, std::string> create_temporary(std::string const& dir, std::string_view name)
{
    std::string path = join_path(dir, "." + std::string(name) + ".tmp-" + random_suffix());
    auto const wide = to_utf16(path);
    if (!wide) return std::unexpected(windows_error_description(ERROR_INVALID_NAME));
    FileHandle file = open_handle(*wide, GENERIC_WRITE, CREATE_NEW);
    if (!file) return std::unexpected(last_error_description());
    return TemporaryFile{std::move(path), reinterpret_cast<std::intptr_t>(file.release())};
}

std::expected<void, std::string> write_and_flush(TemporaryFile const& file, std::string_view bytes)
{
    HANDLE const handle = reinterpret_cast<HANDLE>(file.handle);
    while (!bytes.empty()) {
        DWORD put = 0;
        if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr))
            return std::unexpected(last_error_description());
        bytes.remove_prefix(put);
    }
    if (!::FlushFileBuffers(handle)) return std::unexpected(last_error_description());
    return {};
}

// An open file cannot be moved over the target: the temporary is closed first. Its random name
// keeps another store from taking it meanwhile.
std::expected<void, std::string> move_over(TemporaryFile& file, std::string const& target)
{
    ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(file.handle, TemporaryFile::closed)));
    auto const from = to_utf16(file.path);
    auto const to = to_utf16(target);
    if (!to) return std::unexpected(windows_error_description(ERROR_INVALID_NAME));
    if (!::MoveFileExW(from->c_str(), to->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return std::unexpected(last_error_description());
    return {};
}

void discard_temporary(TemporaryFile& file)
{
    if (file.handle != TemporaryFile::closed)
        ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(file.handle, TemporaryFile::closed)));
    if (auto const wide = to_utf16(file.path)) ::DeleteFileW(wide->c_str());
}

// MOVEFILE_WRITE_THROUGH returns only once the move is on disk: nothing is left to flush.
void sync_directory(std::string const&) { }

// No sweep on Windows. A writer's temporary cannot be told from a leftover here: it is closed
// before MoveFileExW moves it (an open file cannot be moved over the target), so no lock spans
// the whole replacement as flock does on Linux, and deleting in that gap would fail a good store.
// The suffix is 64 random bits, so leftovers never collide with a later store's temporary.
void remove_leftover_temporaries(std::string const&, std::span<std::string_view const>) { }

std::expected<void, std::string> remove_file(std::string const& path)
{
    auto const wide = to_utf16(path);
    if (!wide) return std::unexpected(windows_error_description(ERROR_INVALID_NAME));
    if (!::DeleteFileW(wide->c_str())) return std::unexpected(last_error_description());
    return {};
}

std::expected<void, std::string> remove_file_if_present(std::string const& path)
{
    auto const wide = to_utf16(path);
    if (!wide) return std::unexpected(windows_error_description(ERROR_INVALID_NAME));
    if (wide->empty()) return {};  // no directory named, so no file in it
    if (!::DeleteFileW(wide->c_str())) {
        DWORD const error = ::GetLastError();
        // The directory is missing, or a file stands in its place: there is no file inside it.
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && error != ERROR_DIRECTORY)
            return std::unexpected(windows_error_description(error));
    }
    return {};
}

}  // namespace brisvane::auth
