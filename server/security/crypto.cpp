// OpenSSL-backed helpers for tokens and keys.
#include "security/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <array>

namespace practice {

namespace {

// These deleters let unique_ptr release OpenSSL objects on every return path, including the early
// error returns.
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// Reports the oldest queued OpenSSL error and clears the rest, so leftovers do not turn up in a
// later, unrelated message. With an empty queue the text is `what` alone.
std::string openssl_error(std::string_view what)
{
    std::array<char, 256> buffer{};
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what);
    ERR_error_string_n(code, buffer.data(), buffer.size());
    return std::string(what) + ": " + buffer.data();
}

}  // namespace

std::expected<std::string, std::string> random_bytes(std::size_t count)
{
    std::string out(count, '\0');
    // RAND_bytes reports success only as 1; on anything else the buffer is dropped and an error
    // returned.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        return std::unexpected(openssl_error("random generator failed"));
    return out;
}

Sha256 sha256(std::string_view data)
{
    Sha256 digest{};
    EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    return digest;
}

std::string hex_encode(std::span<unsigned char const> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * bytes.size());
    for (unsigned char byte : bytes) {
        // The high four bits come first, so byte 0xaf becomes "af".
        hex += digits[byte >> 4];
        hex += digits[byte & 0xf];
    }
    return hex;
}

std::string sha256_hex(std::string_view data)
{
    return hex_encode(sha256(data));
}

std::string base64url_encode(std::string_view data)
{
    // EVP_EncodeBlock writes four characters for each started group of three bytes, plus a
    // terminating NUL that its return value leaves out. Five bytes need 4 * 2 + 1 = 9 here and are
    // then cut to 8.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<unsigned char const*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(written));
    // The padding is dropped, as it follows from the length; base64url_decode puts it back.
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    for (char& c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return out;
}

std::expected<std::string, std::string> base64url_decode(std::string_view text)
{
    // A last group of two characters holds one byte and one of three holds two, but a single
    // character has only six bits and cannot hold any.
    if (text.size() % 4 == 1) return std::unexpected(std::string("bad base64url length"));
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
        else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return std::unexpected(std::string("bad base64url character"));
    }
    // Seven characters need one "=", while the outer % 4 turns the 4 computed for a full last
    // group into 0.
    std::size_t padding = (4 - standard.size() % 4) % 4;
    standard.append(padding, '=');
    std::string out(standard.size() / 4 * 3, '\0');
    int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<unsigned char const*>(standard.data()),
                                  static_cast<int>(standard.size()));
    if (written < 0) return std::unexpected(std::string("bad base64url text"));
    // EVP_DecodeBlock counts padding as decoded zero bytes: seven characters plus one "=" report 6
    // bytes, of which 5 are real.
    out.resize(static_cast<std::size_t>(written) - padding);
    // Unused low bits in the last character must be zero: one byte string has one spelling, so a token cannot
    // be altered without changing what it says.
    if (base64url_encode(out) != text) return std::unexpected(std::string("non-canonical base64url text"));
    return out;
}

std::expected<std::string, std::string> generate_ed25519_pem()
{
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return std::unexpected(openssl_error("cannot generate an Ed25519 key"));
    // Takes ownership at once, so the key is freed if writing the PEM fails.
    Pkey key(raw);
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    // No cipher or passphrase is given, so the PEM is written unencrypted, as load_ed25519_private
    // expects to read it.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::unexpected(openssl_error("cannot write the Ed25519 key"));
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed
    // on return.
    return std::string(data, static_cast<std::size_t>(length));
}

std::expected<Pkey, std::string> load_ed25519_private(std::string_view pem)
{
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) return std::unexpected(openssl_error("cannot read the signing key"));
    // The PEM reader accepts other key types such as RSA, so the type has to be checked
    // separately.
    if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        return std::unexpected(std::string("the signing key is not an Ed25519 key"));
    return key;
}

// Rebuilds a key from the 32 raw public bytes alone, so the result carries no private part. The
// key passed in stays owned by the caller.
std::expected<Pkey, std::string> ed25519_public_of(EVP_PKEY* private_key)
{
    std::array<unsigned char, 32> raw{};
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(private_key, raw.data(), &length) != 1)
        return std::unexpected(openssl_error("cannot read the public key"));
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), length));
    if (!key) return std::unexpected(openssl_error("cannot build the public key"));
    return key;
}

std::expected<std::string, std::string> ed25519_sign(EVP_PKEY* key, std::string_view message)
{
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // The digest argument is null because Ed25519 does its own hashing, and the whole message goes
    // through one call because the scheme has no incremental update. `length` goes in as the
    // buffer size and comes back as the signature size.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1
        || EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                          reinterpret_cast<unsigned char const*>(message.data()), message.size())
               != 1)
        return std::unexpected(openssl_error("cannot sign"));
    signature.resize(length);
    return signature;
}

// A wrong signature, one of the wrong length and an OpenSSL failure all give the same false, so
// callers cannot tell them apart.
bool ed25519_verify(EVP_PKEY* key, std::string_view message, std::string_view signature)
{
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1
              && EVP_DigestVerify(ctx.get(), reinterpret_cast<unsigned char const*>(signature.data()), signature.size(),
                                  reinterpret_cast<unsigned char const*>(message.data()), message.size())
                     == 1;
    // A failed check can leave entries in the error queue; clearing them keeps openssl_error from
    // blaming a later operation for this one.
    ERR_clear_error();
    return ok;
}

}  // namespace practice
