// Argon2id through libargon2, with the parameters of OWASP's password storage guidance.
#include "security/passwords.hpp"

#include "security/crypto.hpp"

#include <argon2.h>

namespace practice {

namespace {

// OWASP's first listed Argon2id setting: 19 MiB, 2 passes, 1 lane.
constexpr uint32_t time_cost = 2;
// In KiB, the unit libargon2 takes. Changing a cost affects new hashes only, because verification
// reads the parameters out of the stored text.
constexpr uint32_t memory_kib = 19 * 1024;
constexpr uint32_t lanes = 1;
constexpr std::size_t salt_length = 16;
constexpr std::size_t hash_length = 32;

}  // namespace

// The fresh salt makes two hashes of one password differ, so they can be checked only through
// password_matches(), never by comparing texts.
std::expected<std::string, std::string> hash_password(std::string_view password)
{
    auto salt = random_bytes(salt_length);
    if (!salt) return std::unexpected(salt.error());
    // The length returned includes room for the terminating NUL that the C function writes.
    std::string encoded(argon2_encodedlen(time_cost, memory_kib, lanes, salt_length, hash_length, Argon2_id), '\0');
    int rc = argon2id_hash_encoded(time_cost, memory_kib, lanes, password.data(), password.size(), salt->data(),
                                   salt->size(), hash_length, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) return std::unexpected(std::string("password hashing failed: ") + argon2_error_message(rc));
    // Cuts the text at that NUL, so neither it nor any unused tail is stored.
    encoded.resize(encoded.find('\0'));
    return encoded;
}

bool password_matches(std::string_view encoded_hash, std::string_view password)
{
    // argon2id_verify expects a NUL-terminated string, which a string_view does not promise.
    std::string encoded(encoded_hash);
    // A malformed hash gives false as well, just like a wrong password.
    return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

}  // namespace practice
