#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/ownership.hpp"
#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::state {

/// The verified data-ownership context: which owner's dataset is selected,
/// who acts for it, and where its files lie. Held by value; callers copy it
/// into the tasks that need it and re-check it with
/// `ownership_context_unchanged` before every step that writes.
struct OwnershipContext {
    /// SHA-256 of the trimmed sign-in token, 64 lowercase hex digits.
    std::string credential_fingerprint;
    /// The receipt's generation (a lowercase UUID); clients present it in
    /// `x-zorla-context`.
    std::string generation;
    /// `sha256_hex(owner_identity_json(issuer, kind, id))` of the owner.
    std::string owner_key;
    /// The selected dataset (a lowercase UUID).
    std::string dataset_id;
    records::Actor actor;
    records::Owner owner;
    /// The dataset's own layout: rooted at the dataset's `state` folder,
    /// except `bin`, `config.json`, `daemon.json`, `install.json`,
    /// `device-id`, `update.json`, `web-server.json` and `web-server.log`,
    /// which stay those of the shared state root.
    StateLayout layout;
    /// `<dataset folder>/app`, as joined (not canonicalised).
    std::filesystem::path app_root;
    /// `<dataset folder>/member-homes`, as joined (not canonicalised).
    std::filesystem::path workspace_root;
    /// Whether the services may write the dataset.
    bool can_write = false;
};

/// Resolves the ownership context of the state root of `base` afresh (no
/// caching; nothing is written or repaired).
/// - nullopt: no verified selection for the signed-in user (no token, no
///   receipt, a receipt that is not ready / not version 1 / of another
///   credential / expired, or a pointer that selects something else);
/// - an error: the ownership files exist but are invalid or unsafe;
/// - otherwise the context.
/// Safe to call from any thread, concurrently.
Result<std::optional<OwnershipContext>> resolve_ownership_context(const StateLayout& base);

/// Where the resolution reads the time from.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

/// The same with the current time read from `clock` (the system clock for
/// the overload above): a receipt is live while its `expiresAt` lies after
/// the current whole second.
Result<std::optional<OwnershipContext>> resolve_ownership_context(const StateLayout& base, const WallClock& clock);

/// Resolves again from `base` and answers whether the context is still the
/// one `started` describes: same generation, owner key and dataset id, an
/// equal actor (`owner_identity_equal`) and the same write permission. An
/// error or no context gives false.
bool ownership_context_unchanged(const StateLayout& base, const OwnershipContext& started);

/// Joins `components` onto `root` one by one, requiring the root and every
/// step to be a real directory (not a link), and the canonical result to be
/// the canonical root joined with the same components. Returns the path as
/// joined from `root` (not canonical). Errors: the OS error for a missing or
/// unreadable step or a failed canonicalisation; "owned data directories
/// cannot redirect outside their namespace"; "owned directory escaped its
/// namespace".
Result<std::filesystem::path> check_owned_namespace(const std::filesystem::path& root,
                                                    const std::vector<std::string>& components);

/// Whether two paths have equal sequences of components (empty names and
/// "." dropped, ".." kept, names compared byte for byte).
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

/// Reads an owner's `current.json` without following a link at its last
/// component and without blocking. Errors: the OS error with the context
/// "read <path>" when it cannot be opened or read; "invalid ownership
/// record" for anything but a regular file of at most 32768 bytes;
/// "ownership record exceeds its limit" when it grew past that while being
/// read; the JSON reading error unchanged.
Result<records::Pointer> read_owner_pointer(const std::filesystem::path& current_json);

/// Reads `ownership-control.json` the same way as `read_owner_pointer`,
/// with the size limit `limit` and the same error texts.
Result<records::OwnershipControl> read_ownership_control(const std::filesystem::path& path, std::size_t limit);

/// The control record of `ownership-control.json` when a request proves the
/// machine ownership capability: it carries no `Origin` header
/// (`has_origin` false) and presents the record's token (`presented`,
/// compared after removing surrounding white space, in time independent of
/// where it differs). Otherwise nullopt, whatever kept the file from being
/// read: nothing of the file leaks.
std::optional<records::OwnershipControl> verify_ownership_capability(const StateLayout& layout, bool has_origin,
                                                                     const std::optional<std::string>& presented);

/// The compact JSON array `["<issuer>","<kind>","<id>"]` that the owner key
/// hashes.
std::string owner_identity_json(std::string_view issuer, std::string_view kind, std::string_view id);

/// True when `issuer`, `id` and `email` are each byte-equal.
bool owner_identity_equal(const records::Actor& a, const records::Actor& b);

/// The dataset layout on `state_dir` (the dataset's `state` folder), with
/// the shared entries taken from `base`. Pure.
StateLayout dataset_state_layout(const StateLayout& base, const std::filesystem::path& state_dir);

}  // namespace zorla::state
