/*
 * Turns ownership documents into records through the generic JSON record reader, and provides two
 * text checks: a fixed-layout lower-case UUID test and the control-token comparison. The token
 * comparison ORs the XOR of each byte pair into one accumulator, so once both lengths match it
 * always visits all 64 bytes.
 */
#include "records/ownership.hpp"

namespace zorla::records {

namespace {

// Both the stored and the presented token must be exactly this many bytes. Any other length fails
// before any byte is compared.
constexpr std::size_t k_token_size = 64;

}  // namespace

Result<Receipt> deserialize_receipt(std::string_view document) {
    return json::read_document<Receipt>(document);
}

Result<Owner> deserialize_owner(std::string_view document) {
    return json::read_document<Owner>(document);
}

Result<Actor> deserialize_actor(std::string_view document) {
    return json::read_document<Actor>(document);
}

Result<Pointer> deserialize_pointer(std::string_view document) {
    return json::read_document<Pointer>(document);
}

Result<OwnershipControl> deserialize_ownership_control(std::string_view document) {
    return json::read_document<OwnershipControl>(document);
}

bool is_lowercase_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // These offsets hold the hyphens of the 8-4-4-4-12 grouping. An upper-case letter anywhere
        // else fails, so "ABCDEF…" is rejected at offset 0.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

bool ownership_control_token_matches(std::string_view token, std::string_view presented) {
    // The lengths are public (a token has one fixed size); only the bytes
    // are secret, so every byte is compared whatever the earlier ones were.
    if (token.size() != k_token_size || presented.size() != k_token_size) return false;
    // Volatile forces every store to the accumulator to happen, so the loop is not cut short once
    // a difference appears.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < k_token_size; ++i) {
        // Example: 'a' (0x61) against 'c' (0x63) gives 0x02, and that bit stays set in difference
        // until the end.
        difference = static_cast<unsigned char>(difference | (static_cast<unsigned char>(token[i]) ^
                                                              static_cast<unsigned char>(presented[i])));
    }
    return difference == 0;
}

}  // namespace zorla::records
