// Per-user protection on Linux: AES-256-GCM under the user's token key (see user_key_linux.cpp).
//
// Protected content is: "\xFF" "BVT" version(1) | nonce(12) | ciphertext | tag(16), the first five
// bytes serving as associated data. 0xFF never occurs in UTF-8, so a plain token file can never be
// mistaken for a protected one.
#include "auth/protect.hpp"

#include <memory>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "auth/user_key_linux.hpp"

namespace brisvane::auth {
namespace {

// The literal is split because a hex escape takes every hex digit after it, and the B would be
// read as part of \xFF.
constexpr std::string_view magic = "\xFF"
                                   "BVT";
constexpr unsigned char format_version = 1;
constexpr std::size_t header_size = magic.size() + 1;
constexpr std::size_t nonce_size = 12;  // the GCM nonce size that needs no extra hashing
constexpr std::size_t tag_size = 16;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

unsigned char const* bytes(std::string_view text)
{
    return reinterpret_cast<unsigned char const*>(text.data());
}
unsigned char* bytes(std::string& text)
{
    return reinterpret_cast<unsigned char*>(text.data());
}

}  // namespace

// The version byte is not looked at, so content of another version still counts as protected and
// gets its own error from unprotect_for_user instead of passing for plain text.
bool is_protected(std::string_view content)
{
    return content.starts_with(magic);
}

std::expected<std::string, std::string> protect_for_user(std::string_view text)
{
    // The cipher calls take lengths as int, and this bound keeps the casts below in range.
    if (text.size() > 1 << 30) return std::unexpected(std::string("the text is too long to protect"));
    auto key = user_token_key(TokenKeyUse::seal);
    if (!key) return std::unexpected(key.error());

    // Sized once for all four parts, so the pointers taken into it below stay valid. For 10 bytes
    // of text that is 43 bytes: nonce at 5, ciphertext at 17, tag at 27.
    std::string sealed(header_size + nonce_size + text.size() + tag_size, '\0');
    sealed.replace(0, magic.size(), magic);
    sealed[magic.size()] = static_cast<char>(format_version);
    unsigned char* nonce = bytes(sealed) + header_size;
    unsigned char* body = nonce + nonce_size;
    // Each sealing needs a fresh nonce: repeating one under the same key breaks both the secrecy
    // and the integrity of GCM. It is stored in the clear, since opening needs it.
    if (RAND_bytes(nonce, static_cast<int>(nonce_size)) != 1) {
        return std::unexpected(std::string("the system's random generator failed"));
    }
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    int final_length = 0;
    // The order matters: key and nonce, then the header as associated data (null output), then the
    // text, and the tag only after the final step. The && chain stops at the first failure, a null
    // context included.
    bool const ok = context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1
                    && EVP_EncryptUpdate(context.get(), nullptr, &length, bytes(sealed), static_cast<int>(header_size))
                           == 1
                    && EVP_EncryptUpdate(context.get(), body, &length, bytes(text), static_cast<int>(text.size())) == 1
                    && EVP_EncryptFinal_ex(context.get(), body + length, &final_length) == 1
                    && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
                                           body + text.size())
                           == 1;
    if (!ok) return std::unexpected(std::string("the cipher failed"));
    return sealed;
}

std::expected<std::string, std::string> unprotect_for_user(std::string_view content)
{
    // The minimum is 33 bytes, which is a sealed empty text. It also keeps the subtraction that
    // sizes `body` from wrapping around.
    if (!is_protected(content) || content.size() < header_size + nonce_size + tag_size) {
        return std::unexpected(std::string("the protected content is truncated"));
    }
    if (static_cast<unsigned char>(content[magic.size()]) != format_version) {
        return std::unexpected("the protected content has an unknown format version "
                               + std::to_string(static_cast<unsigned char>(content[magic.size()])));
    }
    auto key = user_token_key(TokenKeyUse::unseal);
    if (!key) return std::unexpected(key.error());

    const std::string_view nonce = content.substr(header_size, nonce_size);
    const std::string_view body = content.substr(header_size + nonce_size,
                                                 content.size() - header_size - nonce_size - tag_size);
    // A copy, because the control call that sets the tag takes a non-const pointer.
    std::string tag(content.substr(content.size() - tag_size));
    std::string text(body.size(), '\0');
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    int final_length = 0;
    bool const ok
        = context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key->data(), bytes(nonce)) == 1
          && EVP_DecryptUpdate(context.get(), nullptr, &length, bytes(content), static_cast<int>(header_size)) == 1
          && EVP_DecryptUpdate(context.get(), bytes(text), &length, bytes(body), static_cast<int>(body.size())) == 1
          && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), bytes(tag)) == 1;
    if (!ok) return std::unexpected(std::string("the cipher failed"));
    // The tag is compared only here, so what was decrypted so far is unverified; on a mismatch it
    // is wiped and not returned. A wrong key and altered bytes, the header's included, look the
    // same at this point.
    if (EVP_DecryptFinal_ex(context.get(), bytes(text) + length, &final_length) != 1) {
        OPENSSL_cleanse(text.data(), text.size());
        return std::unexpected(std::string("the content was altered or protected with another key"));
    }
    return text;
}

}  // namespace brisvane::auth
