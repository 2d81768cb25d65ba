/*
 * Computes SHA-256 through OpenSSL's EVP interface. One fetched method is shared by every hasher,
 * and each `Sha256` owns a context that is re-initialised after each `finish`, so one object can
 * hash many messages in turn. Any library failure aborts the program.
 */
#include "util/sha256.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

namespace zorla {

namespace {

// Lets `unique_ptr` release the fetched method with `EVP_MD_free`.
struct DigestFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

[[noreturn]] void digest_unavailable() {
    std::fputs("SHA-256 is not available from the crypto library\n", stderr);
    std::abort();
}

/// Fetched once: an implicit fetch inside every EVP_DigestInit_ex costs a
/// provider lookup per call. The fetched method is immutable and may be
/// shared by threads.
const EVP_MD* sha256_method() {
    // A function-local static is initialised once, even under concurrent first calls. A failed
    // fetch stores null, so every later call aborts.
    static const std::unique_ptr<EVP_MD, DigestFree> method(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!method) digest_unavailable();
    return method.get();
}

}  // namespace

// The context is initialised at construction so that `update` can be called straight away.
Sha256::Sha256() : m_context(EVP_MD_CTX_new()) {
    if (m_context == nullptr) digest_unavailable();
    restart();
}

Sha256::~Sha256() { EVP_MD_CTX_free(m_context); }

// `m_fresh` records that no bytes have been fed since the last initialisation, which lets `digest`
// skip a second one.
void Sha256::restart() {
    if (EVP_DigestInit_ex(m_context, sha256_method(), nullptr) != 1) digest_unavailable();
    m_fresh = true;
}

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(m_context, bytes.data(), bytes.size()) != 1) digest_unavailable();
    m_fresh = false;
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    // A length other than 32 bytes is treated like a failure, since the fixed array could not hold
    // a different digest.
    if (EVP_DigestFinal_ex(m_context, digest.data(), &length) != 1 || length != digest.size()) {
        digest_unavailable();
    }
    // Re-initialising here leaves the object ready for the next message.
    restart();
    return digest;
}

// Bytes passed to `update` earlier are discarded first, so the result covers `text` alone.
Sha256Digest Sha256::digest(std::string_view text) {
    if (!m_fresh) restart();
    update(text);
    return finish();
}

Sha256Digest sha256_digest(std::string_view text) {
    Sha256 hasher;
    hasher.update(text);
    return hasher.finish();
}

// Each byte becomes two digits, high nibble first: 0x3F gives "3f", and a 32-byte digest gives 64
// characters.
std::string to_hex(const Sha256Digest& digest) {
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (const unsigned char byte : digest) {
        hex += k_digits[byte >> 4];
        hex += k_digits[byte & 0x0F];
    }
    return hex;
}

std::string sha256_hex(std::string_view text) { return to_hex(sha256_digest(text)); }

}  // namespace zorla
