// The two token files: whole-file reads, atomic protected stores and deletion, all as values.
#include "auth/token_store.hpp"

#include <optional>
#include <string>

#include "auth/protect.hpp"
#include "auth/token_files.hpp"
#include "auth/token_lock.hpp"
#include "text/text_decode.hpp"

namespace brisvane::auth {
namespace {

/// One token file with the messages of the store steps that can fail on it.
struct TokenFile {
    std::string_view name;
    std::string_view create_failure;
    std::string_view write_failure;
};

constexpr TokenFile access_token_file{"jwt.txt",
                                      "Failed to create file for jwt token: ", "Failed to write to jwt token file: "};
constexpr TokenFile refresh_token_file{
    "refresh.txt", "Failed to create file for refresh token: ", "Failed to write to refresh token file: "};
constexpr std::string_view create_directory_failure = "Failed to create directory: ";

/// The names whose temporary files a store or a sign-out sweeps up.
constexpr std::string_view token_file_names[] = {access_token_file.name, refresh_token_file.name};

/// The token text in a file's content: unsealed when protected, else the content itself.
std::expected<std::string, std::string> token_text(std::string content)
{
    if (is_protected(content)) {
        auto text = unprotect_for_user(content);
        if (!text) return std::unexpected("protected token file cannot be read: " + text.error());
        content = std::move(*text);
    }
    if (auto const bad = first_invalid_utf8(content)) {
        return std::unexpected("token file is not valid UTF-8 text (malformed sequence at byte " + std::to_string(*bad)
                               + ")");
    }
    return content;
}

/// Replaces the file with the protected token, atomically (token_files.hpp).
std::expected<void, ServiceError> store_token(std::string_view dir, std::string_view token, TokenFile const& file)
{
    const std::string directory(dir);
    if (auto made = make_directories(directory); !made) {
        return std::unexpected(ServiceError::file(create_directory_failure, made.error()));
    }
    // A store killed before its move leaves its temporary file, sealed token inside.
    remove_leftover_temporaries(directory, token_file_names);
    // Only text can be read back, so bytes that are not UTF-8 are refused rather than stored.
    if (auto const bad = first_invalid_utf8(token)) {
        return std::unexpected(
            ServiceError::file(file.write_failure, "the token is not valid UTF-8 text (malformed sequence at byte "
                                                       + std::to_string(*bad) + ")"));
    }
    auto sealed = protect_for_user(token);
    if (!sealed)
        return std::unexpected(ServiceError::file(file.write_failure, "token cannot be protected: " + sealed.error()));
    if (sealed->size() > max_token_file_bytes) {
        return std::unexpected(ServiceError::file(
            file.write_failure, "the token is too long to be stored (its file would be larger than 1 MiB)"));
    }
    if (auto replaced = replace_file(directory, file.name, *sealed); !replaced) {
        auto const& fault = replaced.error();
        auto const prefix = fault.step == WriteFault::Step::create ? file.create_failure : file.write_failure;
        return std::unexpected(ServiceError::file(prefix, fault.description));
    }
    return {};
}

/// The token lock of `dir`, made first if missing. A directory that cannot be made gives no lock
/// and no failure here: the step itself then fails to make it, with its own message.
std::expected<std::optional<TokenFilesLock>, std::string> lock_token_files(std::string const& dir)
{
    if (!make_directories(dir)) return std::nullopt;
    auto lock = TokenFilesLock::take(dir);
    if (!lock) return std::unexpected("the token files cannot be locked: " + lock.error());
    return std::optional<TokenFilesLock>(std::move(*lock));
}

}  // namespace

std::expected<std::string, AccessTokenUnreadable> read_access_token(std::string_view dir)
{
    auto content = read_whole_file(join_path(dir, access_token_file.name));
    if (!content) {
        if (content.error().step == ReadFault::Step::open) {
            return std::unexpected(AccessTokenUnreadable{AccessTokenUnreadable::Kind::absent, {}});
        }
        return std::unexpected(
            AccessTokenUnreadable{AccessTokenUnreadable::Kind::failed, std::move(content.error().description)});
    }
    auto text = token_text(std::move(*content));
    if (!text) {
        return std::unexpected(AccessTokenUnreadable{AccessTokenUnreadable::Kind::failed, std::move(text.error())});
    }
    return std::move(*text);
}

std::expected<std::string, std::string> read_refresh_token(std::string_view dir)
{
    auto content = read_whole_file(join_path(dir, refresh_token_file.name));
    if (!content) return std::unexpected(std::move(content.error().description));
    return token_text(std::move(*content));
}

bool has_refresh_token(std::string_view dir)
{
    return read_whole_file(join_path(dir, refresh_token_file.name)).has_value();
}

std::expected<void, ServiceError> store_access_token(std::string_view dir, std::string_view token)
{
    return store_token(dir, token, access_token_file);
}

std::expected<void, ServiceError> store_refresh_token(std::string_view dir, std::string_view token)
{
    return store_token(dir, token, refresh_token_file);
}

std::expected<void, ServiceError> discard_access_token(std::string_view dir)
{
    // A missing directory holds no jwt.txt either; the store that follows reports it.
    if (auto removed = remove_file_if_present(join_path(dir, access_token_file.name)); !removed) {
        return std::unexpected(ServiceError::file(access_token_file.write_failure, removed.error()));
    }
    return {};
}

std::expected<Stored, ServiceError> store_sign_in(std::string_view dir, bool signed_in_at_start,
                                                  std::string_view refresh_token, std::string_view access_token)
{
    const std::string directory(dir);
    auto lock = lock_token_files(directory);
    if (!lock) return std::unexpected(ServiceError::file(refresh_token_file.write_failure, lock.error()));
    if (signed_in_at_start && !has_refresh_token(dir)) return Stored::overtaken;
    if (auto discarded = discard_access_token(dir); !discarded) return std::unexpected(discarded.error());
    if (auto stored = store_refresh_token(dir, refresh_token); !stored) return std::unexpected(stored.error());
    if (auto stored = store_access_token(dir, access_token); !stored) return std::unexpected(stored.error());
    return Stored::stored;
}

std::expected<Stored, ServiceError> store_renewed_access_token(std::string_view dir, std::string_view refresh_token,
                                                               std::string_view access_token)
{
    const std::string directory(dir);
    auto lock = lock_token_files(directory);
    if (!lock) return std::unexpected(ServiceError::file(access_token_file.write_failure, lock.error()));
    if (read_refresh_token(dir) != refresh_token) return Stored::overtaken;
    if (auto stored = store_access_token(dir, access_token); !stored) return std::unexpected(stored.error());
    return Stored::stored;
}

std::expected<void, std::string> remove_tokens(std::string_view dir)
{
    auto lock = lock_token_files(std::string(dir));
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (auto made = make_directories(std::string(dir)); !made) return std::unexpected(std::move(made.error()));
    remove_leftover_temporaries(std::string(dir), token_file_names);
    for (TokenFile const* file : {&refresh_token_file, &access_token_file}) {
        if (auto removed = remove_file(join_path(dir, file->name)); !removed) return removed;
    }
    return {};
}

}  // namespace brisvane::auth
