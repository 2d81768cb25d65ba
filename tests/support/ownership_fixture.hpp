#pragma once

// Lays out a signed-in ownership tree in a state root, as the web server's
// ownership broker and the agent CLI's sign-in would leave it, optionally
// damaged in one chosen way, so tests (and the `ownership-fixture` tool) can
// drive the resolver and everything built on it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zorla::testing {

/// One way to damage (or, where marked, vary) an otherwise valid tree. The
/// comment says what `resolve_ownership_context` then gives.
enum class OwnershipFlaw {
    no_token,                     ///< user configuration without auth.token: none
    blank_token,                  ///< auth.token of spaces only: none
    no_user_config,               ///< no user configuration file at all: none
    expired,                      ///< expiresAt an hour ago: none
    expires_now,                  ///< expiresAt the current second: none
    bad_expiry,                   ///< expiresAt not a date-time: none
    fingerprint_mismatch,         ///< fingerprint of another token: none
    fingerprint_upper_case,       ///< the right digest in upper case: none
    not_ready,                    ///< state "Ready": none
    version_2,                    ///< receipt version 2: none
    null_actor,                   ///< actor null: "a ready context requires an actor and owner"
    missing_owner,                ///< no owner key: the same error
    actor_other_id,               ///< actor id differs (owner kind "user"): "invalid owned identity"
    actor_other_issuer,           ///< actor issuer differs: "invalid owned identity"
    other_kind,                   ///< owner kind "group": "invalid owned identity"
    long_owner_id,                ///< owner id of 257 bytes: "invalid owned identity"
    bad_generation,               ///< generation in upper case: "invalid owned identity"
    wrong_scope_key,              ///< scopeKey of another owner: "owner key does not match the verified identity"
    swapped_identity_order,       ///< scopeKey hashed from [kind, issuer, id]: the same error
    wrong_data_root,              ///< dataRoot names the app folder: "owned paths do not match the selected dataset"
    data_root_other_case,         ///< dataRoot ends in "State": the same error
    data_root_loose_separators,   ///< (still valid) dataRoot with "//" and "/./" in it
    receipt_at_limit,             ///< (still valid) receipt padded to exactly 32768 bytes
    oversized_receipt,            ///< receipt of 32769 bytes: "invalid ownership record"
    receipt_not_utf8,             ///< a non-UTF-8 byte in the receipt: an error
    receipt_directory,            ///< ownership-active.json a folder: "invalid ownership record"
    receipt_link,                 ///< ownership-active.json a link to a valid receipt: "invalid ownership record"
    receipt_dangling_link,        ///< ownership-active.json a link to nothing: none
    no_receipt,                   ///< no ownership-active.json: none
    owner_dir_missing,            ///< no owners/<key>: the OS error (not found)
    owner_dir_link,               ///< owners/<key> a link to a real folder: "owned data directories
                                  ///< cannot redirect outside their namespace" (the redirect error)
    pointer_missing,              ///< no current.json: "read <path>: ..." (not found)
    pointer_other_dataset,        ///< the pointer names another dataset: none
    pointer_version_2,            ///< pointer version 2: none
    dataset_dir_link,             ///< datasets/<id> a link: the redirect error
    member_homes_link,            ///< member-homes a link to a real folder: the redirect error
    member_homes_dangling_link,   ///< member-homes a link to nothing: the redirect error
    state_dir_file,               ///< the dataset's state a file: the redirect error
    app_dir_missing,              ///< no app folder: the OS error (not found)
    state_root_link,              ///< the state root itself a link to the tree: the redirect error
    control_short_token,          ///< ownership-control.json with a 63-byte token
    no_control,                   ///< no ownership-control.json
};

/// The flaw's name in the tool's `--break` option ("null-actor", ...).
std::string_view ownership_flaw_name(OwnershipFlaw flaw);
/// The flaw of a name, if any.
std::optional<OwnershipFlaw> ownership_flaw_from_name(std::string_view name);
/// Every flaw, in declaration order.
const std::vector<OwnershipFlaw>& all_ownership_flaws();

struct OwnershipFixtureOptions {
    /// Where the agent CLI's user configuration is written; empty means
    /// "<state root>/agent-cli/config.json". Point VARNHOLT_USER_CONFIG_PATH
    /// at the fixture's `user_config_path` to make the resolver read it.
    std::filesystem::path user_config_path;
    /// The sign-in token; empty means a fresh random one.
    std::string token;
    std::string issuer = "https://id.example.test";
    std::string owner_kind = "user";
    std::string owner_id = "user-7f3a";
    /// Empty means the owner's id (as a "user" owner requires).
    std::string actor_id;
    std::string actor_email = "maker@example.test";
    /// Empty means a fresh random lowercase UUID.
    std::string generation;
    /// Empty means a fresh random lowercase UUID.
    std::string dataset_id;
    bool can_write = true;
    /// expiresAt = now + this many seconds.
    std::int64_t expires_in_seconds = 3600;
    /// What counts as now for `expiresAt`; the system clock when unset.
    std::optional<std::chrono::system_clock::time_point> now;
    std::vector<OwnershipFlaw> flaws;
};

/// What was laid out. `token` and `control_token` are credentials.
struct OwnershipFixture {
    std::filesystem::path state_root;
    std::filesystem::path user_config_path;
    std::string token;
    std::string generation;
    std::string owner_key;
    std::string dataset_id;
    std::string broker_id;
    std::string control_token;
    std::filesystem::path receipt_path;
    std::filesystem::path pointer_path;
    std::filesystem::path control_path;
    std::filesystem::path dataset_dir;
    std::filesystem::path state_dir;
    std::filesystem::path app_dir;
    std::filesystem::path member_homes_dir;
};

/// Lays the tree out under `state_root` (created when missing): the user
/// configuration with the token (mode 0600), `ownership-active.json`,
/// `owners/<ownerKey>/current.json`, the dataset folders `state`, `app` and
/// `member-homes`, and `ownership-control.json` with a 64-byte token
/// (mode 0600); then applies the flaws. Existing files are replaced.
Result<OwnershipFixture> make_ownership_fixture(const std::filesystem::path& state_root,
                                                const OwnershipFixtureOptions& options = {});

}  // namespace zorla::testing
