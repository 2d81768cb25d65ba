#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace zorla::records {

/// The owner of the data in a receipt.
struct Owner {
    std::string kind;
    std::string issuer;
    std::string id;
};

/// The identity acting for the owner in a receipt.
struct Actor {
    std::string issuer;
    std::string id;
    std::string email;
};

/// `ownership-active.json`: the active ownership receipt, as the broker
/// wrote it. The reader checks types only; what the values must be for a
/// context to exist is the resolver's business.
struct Receipt {
    std::uint8_t version = 0;
    std::string state;
    std::string generation;
    std::string scope_key;
    std::string dataset_id;
    std::optional<Actor> actor;
    std::optional<Owner> owner;
    bool can_write = false;
    std::string credential_fingerprint;
    std::string expires_at;
    std::filesystem::path data_root;
    std::filesystem::path app_root;
    std::filesystem::path workspace_root;
};

/// `owners/<ownerKey>/current.json`: the owner's current dataset.
struct Pointer {
    std::uint8_t version = 0;
    std::string owner_key;
    std::string dataset_id;
};

/// The two keys of `ownership-control.json` the daemon uses. `token` is a
/// credential: never print it, log it or put it into an error.
struct OwnershipControl {
    std::string broker_id;
    std::string token;
};

/// The size limit of `ownership-active.json` and `current.json`.
inline constexpr std::size_t k_ownership_record_limit = 32768;
/// The size limit with which the ownership routes read the control file.
inline constexpr std::size_t k_ownership_control_limit = 4096;

/// Each reads one whole document (object or array form) as the record.
Result<Receipt> deserialize_receipt(std::string_view document);
Result<Owner> deserialize_owner(std::string_view document);
Result<Actor> deserialize_actor(std::string_view document);
Result<Pointer> deserialize_pointer(std::string_view document);
Result<OwnershipControl> deserialize_ownership_control(std::string_view document);

/// True for exactly 36 bytes of digits and lower-case a to f with hyphens
/// at offsets 8, 13, 18 and 23. Version and variant are not examined.
bool is_lowercase_uuid(std::string_view text);

/// Whether `presented` (the request's header, already trimmed by the
/// caller) is the control token: both exactly 64 bytes and byte-equal. The
/// time taken does not depend on where the two differ.
bool ownership_control_token_matches(std::string_view token, std::string_view presented);

}  // namespace zorla::records

namespace zorla::json {

template <>
struct RecordInfo<records::Owner> {
    using R = records::Owner;
    static constexpr std::string_view name = "Owner";
    static constexpr auto fields = std::tuple{
        required("kind", &R::kind),
        required("issuer", &R::issuer),
        required("id", &R::id),
    };
};

template <>
struct RecordInfo<records::Actor> {
    using R = records::Actor;
    static constexpr std::string_view name = "Actor";
    static constexpr auto fields = std::tuple{
        required("issuer", &R::issuer),
        required("id", &R::id),
        defaulted("email", &R::email),
    };
};

template <>
struct RecordInfo<records::Receipt> {
    using R = records::Receipt;
    static constexpr std::string_view name = "Receipt";
    static constexpr auto fields = std::tuple{
        required("version", &R::version),
        required("state", &R::state),
        required("generation", &R::generation),
        required("scopeKey", &R::scope_key),
        required("datasetId", &R::dataset_id),
        optional("actor", &R::actor),
        optional("owner", &R::owner),
        required("canWrite", &R::can_write),
        required("credentialFingerprint", &R::credential_fingerprint),
        required("expiresAt", &R::expires_at),
        required("dataRoot", &R::data_root),
        required("appRoot", &R::app_root),
        required("workspaceRoot", &R::workspace_root),
    };
};

template <>
struct RecordInfo<records::Pointer> {
    using R = records::Pointer;
    static constexpr std::string_view name = "Pointer";
    static constexpr auto fields = std::tuple{
        required("version", &R::version),
        required("ownerKey", &R::owner_key),
        required("datasetId", &R::dataset_id),
    };
};

template <>
struct RecordInfo<records::OwnershipControl> {
    using R = records::OwnershipControl;
    static constexpr std::string_view name = "OwnershipControl";
    static constexpr auto fields = std::tuple{
        required("brokerId", &R::broker_id),
        required("token", &R::token),
    };
};

}  // namespace zorla::json
