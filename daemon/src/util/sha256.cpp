#include "util/sha256.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

namespace zorla {

namespace {

struct DigestFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

[[noreturn]] void digest_unavailable() {
    std::fputs("SHA-256 is not available from the crypto library\n", stderr);
    std::abort();
}

/// Fetched once: an implicit fetch inside every EVP_DigestInit_ex costs a
/// provider lookup per call. The fetched method is immutable and may be
/// shared by threads.
const EVP_MD* sha256_method() {
    static const std::unique_ptr<EVP_MD, DigestFree> method(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!method) digest_unavailable();
    return method.get();
}

}  // namespace

std::string sha256_hex(std::string_view text) {
    const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!context || EVP_DigestInit_ex(context.get(), sha256_method(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        digest_unavailable();
    }
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(static_cast<std::size_t>(length) * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex += k_digits[digest[i] >> 4];
        hex += k_digits[digest[i] & 0x0F];
    }
    return hex;
}

}  // namespace zorla
