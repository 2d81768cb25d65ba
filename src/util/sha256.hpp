#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

struct SHA256state_st;

namespace zorla::util {

/// The 32 bytes of a SHA-256 digest.
using Sha256Digest = std::array<unsigned char, 32>;

/// The SHA-256 digest of the bytes of `text` as 64 lowercase hexadecimal
/// digits. Safe to call from any thread. Aborts the program if the crypto
/// library has no SHA-256 (a broken installation, not a runtime condition).
std::string sha256_hex(std::string_view text);

/// The SHA-256 digest of the bytes of `text`. Same guarantees as
/// `sha256_hex`.
Sha256Digest sha256_digest(std::string_view text);

/// The digest as 64 lowercase hexadecimal digits, most significant first.
std::string to_hex(const Sha256Digest& digest);

/// An incremental SHA-256 that keeps its context between digests, for
/// callers that hash many short texts in a row (the per-call context
/// allocation would otherwise dominate). One object per thread; aborts as
/// `sha256_hex` does when the crypto library has no SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    /// Feeds more bytes into the digest being computed.
    void update(std::string_view bytes);
    /// Ends the digest being computed and starts a fresh one.
    Sha256Digest finish();
    /// The digest of `text` alone (any bytes fed before are discarded).
    Sha256Digest digest(std::string_view text);

private:
    void restart();

    std::unique_ptr<SHA256state_st> m_context;
    bool m_fresh = false;
};

}  // namespace zorla::util
