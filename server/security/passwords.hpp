// Password hashing with Argon2id in its encoded form (parameters and random salt inside the text). Each hash
// holds 19 MiB while it runs: the service calls these only on the transport's hashing pool, whose few
// threads bound both that memory and the CPU that sign-ins can take.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace practice {

/// Argon2id encoded hash of `password` with a fresh random salt.
[[nodiscard]] std::expected<std::string, std::string> hash_password(std::string_view password);

/// Constant-time check of `password` against an encoded Argon2id hash.
[[nodiscard]] bool password_matches(std::string_view encoded_hash, std::string_view password);

}  // namespace practice
