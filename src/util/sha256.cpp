#include "util/sha256.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

// The one-shot SHA-256 routines, not the EVP interface: EVP brings the
// whole provider framework (hundreds of kilobytes of relocated tables) into
// every start of the program, and the daemon's program starts three times
// for every run.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace zorla::util {

namespace {

[[noreturn]] void digest_unavailable() {
    std::fputs("SHA-256 is not available from the crypto library\n", stderr);
    std::abort();
}

}  // namespace

Sha256::Sha256() : m_context(std::make_unique<SHA256state_st>()) { restart(); }

Sha256::~Sha256() = default;

void Sha256::restart() {
    if (SHA256_Init(m_context.get()) != 1) digest_unavailable();
    m_fresh = true;
}

void Sha256::update(std::string_view bytes) {
    if (SHA256_Update(m_context.get(), bytes.data(), bytes.size()) != 1) digest_unavailable();
    m_fresh = false;
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    if (SHA256_Final(digest.data(), m_context.get()) != 1) digest_unavailable();
    restart();
    return digest;
}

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

}  // namespace zorla::util
