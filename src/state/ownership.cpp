#include "state/ownership.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "json/record.hpp"
#include "platform/state_files.hpp"
#include "state/records.hpp"
#include "state/user_config.hpp"
#include "util/rfc3339.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/url.hpp"

namespace zorla::state {

namespace fs = std::filesystem;

namespace {

// Error texts of the resolver, in one place.
constexpr const char* k_clock_before_epoch = "the system clock is set before 1970";
constexpr const char* k_not_utf8 = "stream did not contain valid UTF-8";
constexpr const char* k_needs_actor_and_owner = "a ready context requires an actor and owner";
constexpr const char* k_invalid_identity = "invalid owned identity";
constexpr const char* k_invalid_issuer = "invalid owned identity issuer";
constexpr const char* k_owner_key_mismatch = "owner key does not match the verified identity";
constexpr const char* k_redirect = "owned data directories cannot redirect outside their namespace";
constexpr const char* k_escaped = "owned directory escaped its namespace";
constexpr const char* k_paths_mismatch = "owned paths do not match the selected dataset";

constexpr std::size_t k_identity_id_limit = 256;

Result<std::int64_t> now_unix_seconds(const WallClock& clock) {
    const auto since_epoch = clock().time_since_epoch();
    if (since_epoch.count() < 0) return Error::message(k_clock_before_epoch);
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

/// The receipt, read bounded and required to be UTF-8 before it is parsed.
Result<records::Receipt> read_receipt(const fs::path& path) {
    auto bytes = read_ownership_record_bytes(path, records::k_ownership_record_limit);
    if (!bytes.ok()) return std::move(bytes).error();
    if (!util::is_valid_utf8(*bytes)) return Error::message(k_not_utf8).context("read " + path.string());
    return records::deserialize_receipt(*bytes);
}

/// Whether the receipt is a ready, current one for this credential. When
/// not, there simply is no context: the broker has not (yet) published one
/// for the signed-in user.
bool receipt_is_live(const records::Receipt& receipt, std::string_view fingerprint, std::int64_t now) {
    if (receipt.version != 1 || receipt.state != "ready") return false;
    // Exact bytes: a digest written in upper case is another credential.
    if (receipt.credential_fingerprint != fingerprint) return false;
    const auto expires = util::parse_rfc3339_timestamp(receipt.expires_at);
    return expires && *expires > now;
}

bool identity_id_fits(const std::string& id) { return !id.empty() && id.size() <= k_identity_id_limit; }

bool identity_is_valid(const records::Receipt& receipt, const records::Actor& actor, const records::Owner& owner) {
    if (!identity_id_fits(actor.id) || !identity_id_fits(owner.id)) return false;
    if (actor.issuer != owner.issuer) return false;
    const bool kind_fits = (owner.kind == "user" && owner.id == actor.id) || owner.kind == "team";
    if (!kind_fits) return false;
    return records::is_lowercase_uuid(receipt.generation) && records::is_lowercase_uuid(receipt.dataset_id);
}

/// The issuer must be written exactly as its own origin, so that one issuer
/// has one spelling and therefore one owner key. Plain http is allowed only
/// for a broker on this machine.
Result<void> check_issuer(const std::string& issuer) {
    auto url = util::parse_url(issuer);
    if (!url.ok()) return std::move(url).error();
    if (util::serialize_origin(*url) != issuer) return Error::message(k_invalid_issuer);
    const std::string& scheme = url->scheme;
    const std::string host = util::serialize_host(*url);
    const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
    if (scheme == "https" || (scheme == "http" && loopback)) return {};
    return Error::message(k_invalid_issuer);
}

/// Splits a POSIX path into the components `paths_equal` compares: "/" for
/// a root, then the names; empty names and "." dropped, ".." kept.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> components;
    if (!path.empty() && path.front() == '/') components.emplace_back("/");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view name = path.substr(start, end - start);
        if (!name.empty() && name != ".") components.push_back(name);
        start = end + 1;
    }
    return components;
}

}  // namespace

bool paths_equal(const fs::path& a, const fs::path& b) {
    // Only '/' separates here, and there is no prefix component. On Windows
    // a path also has a prefix (drive letter, UNC share, verbatim "\\?\"
    // forms), '\' separates as well (only '\' after a verbatim prefix), and
    // the prefix is compared as a component; a '\' in a POSIX name is just
    // a byte of that name.
    const std::string& left = a.native();
    const std::string& right = b.native();
    if (left == right) return true;
    return path_components(left) == path_components(right);
}

Result<records::Pointer> read_owner_pointer(const fs::path& current_json) {
    return read_bounded_record<records::Pointer>(current_json, records::k_ownership_record_limit);
}

Result<records::OwnershipControl> read_ownership_control(const fs::path& path, std::size_t limit) {
    return read_bounded_record<records::OwnershipControl>(path, limit);
}

std::optional<records::OwnershipControl> verify_ownership_capability(const StateLayout& layout, bool has_origin,
                                                                     const std::optional<std::string>& presented) {
    if (has_origin || !presented) return std::nullopt;
    // Whatever kept the file from being read (missing, a link, a folder, too
    // large, not JSON), there is no capability to prove; the reason is
    // dropped so nothing of the file leaks.
    auto control = read_ownership_control(ownership_control_file(layout), records::k_ownership_control_limit);
    if (!control.ok()) return std::nullopt;
    if (!records::ownership_control_token_matches(control->token, util::trim(*presented))) return std::nullopt;
    return std::move(*control);
}

std::string owner_identity_json(std::string_view issuer, std::string_view kind, std::string_view id) {
    return json::to_compact(std::vector<std::string>{std::string(issuer), std::string(kind), std::string(id)});
}

bool owner_identity_equal(const records::Actor& a, const records::Actor& b) {
    return a.issuer == b.issuer && a.id == b.id && a.email == b.email;
}

Result<fs::path> check_owned_namespace(const fs::path& root, const std::vector<std::string>& components) {
    // Every step is looked at without following it, so that no link or
    // junction anywhere on the way can point the dataset elsewhere.
    fs::path joined = root;
    for (std::size_t step = 0; step <= components.size(); ++step) {
        if (step > 0) joined /= components[step - 1];
        std::error_code error;
        const fs::file_status status = fs::symlink_status(joined, error);
        if (error) return Error::os(error.value());
        if (status.type() == fs::file_type::not_found) return Error::os(ENOENT);
        if (status.type() != fs::file_type::directory) return Error::message(k_redirect);
    }

    // A folder replaced by a link after the walk above, or a ".." among the
    // components, shows up here as a canonical path outside the root.
    std::error_code error;
    fs::path expected = platform::canonical_path(root, error);
    if (error) return Error::os(error.value());
    for (const auto& component : components) expected /= component;
    const fs::path actual = platform::canonical_path(joined, error);
    if (error) return Error::os(error.value());
    if (!paths_equal(expected, actual)) return Error::message(k_escaped);
    return joined;
}

StateLayout dataset_state_layout(const StateLayout& base, const fs::path& state_dir) {
    StateLayout layout = state_layout_for_root(state_dir);
    // Machine-wide files stay in the shared root: one daemon, one install,
    // one update and web server for every dataset.
    layout.bin_dir = base.bin_dir;
    layout.config_file = base.config_file;
    layout.daemon_file = base.daemon_file;
    layout.install_file = base.install_file;
    layout.device_id_file = base.device_id_file;
    layout.update_file = base.update_file;
    layout.web_server_file = base.web_server_file;
    layout.web_server_log = base.web_server_log;
    return layout;
}

Result<std::optional<OwnershipContext>> resolve_ownership_context(const StateLayout& base) {
    return resolve_ownership_context(base, &std::chrono::system_clock::now);
}

Result<std::optional<OwnershipContext>> resolve_ownership_context(const StateLayout& base, const WallClock& clock) {
    using Resolved = std::optional<OwnershipContext>;
    const fs::path& root = base.root;

    const UserConfigCredentials credentials = read_user_config_credentials();
    if (!credentials.token) return Resolved{};
    const std::string_view token = util::trim(*credentials.token);
    if (token.empty()) return Resolved{};

    const auto now = now_unix_seconds(clock);
    if (!now.ok()) return now.error();

    const std::string fingerprint = util::sha256_hex(token);

    const fs::path receipt_path = ownership_receipt_file(base);
    {
        // Followed on purpose: a dangling link is as good as no receipt,
        // while a link to a file reaches the reader, which refuses it.
        std::error_code error;
        const fs::file_status status = fs::status(receipt_path, error);
        if (error || status.type() == fs::file_type::not_found) return Resolved{};
    }
    auto receipt = read_receipt(receipt_path);
    if (!receipt.ok()) return std::move(receipt).error();

    if (!receipt_is_live(*receipt, fingerprint, *now)) return Resolved{};

    if (!receipt->actor || !receipt->owner) return Error::message(k_needs_actor_and_owner);
    const records::Actor& actor = *receipt->actor;
    const records::Owner& owner = *receipt->owner;
    if (!identity_is_valid(*receipt, actor, owner)) return Error::message(k_invalid_identity);

    if (auto issuer = check_issuer(owner.issuer); !issuer.ok()) return std::move(issuer).error();

    const std::string owner_key = util::sha256_hex(owner_identity_json(owner.issuer, owner.kind, owner.id));
    if (owner_key != receipt->scope_key) return Error::message(k_owner_key_mismatch);

    auto owner_dir = check_owned_namespace(root, {k_owners_folder, owner_key});
    if (!owner_dir.ok()) return std::move(owner_dir).error();
    auto pointer = read_owner_pointer(*owner_dir / k_owner_pointer_file);
    if (!pointer.ok()) return std::move(pointer).error();
    if (pointer->version != 1 || pointer->owner_key != owner_key || pointer->dataset_id != receipt->dataset_id) {
        return Resolved{};
    }

    auto dataset_dir =
        check_owned_namespace(root, {k_owners_folder, owner_key, k_owner_datasets_folder, receipt->dataset_id});
    if (!dataset_dir.ok()) return std::move(dataset_dir).error();
    auto state_dir = check_owned_namespace(*dataset_dir, {k_dataset_state_folder});
    if (!state_dir.ok()) return std::move(state_dir).error();
    auto app_dir = check_owned_namespace(*dataset_dir, {k_dataset_app_folder});
    if (!app_dir.ok()) return std::move(app_dir).error();
    auto homes_dir = check_owned_namespace(*dataset_dir, {k_dataset_homes_folder});
    if (!homes_dir.ok()) return std::move(homes_dir).error();

    if (!paths_equal(receipt->data_root, *state_dir) || !paths_equal(receipt->app_root, *app_dir) ||
        !paths_equal(receipt->workspace_root, *homes_dir)) {
        return Error::message(k_paths_mismatch);
    }

    OwnershipContext context;
    context.credential_fingerprint = receipt->credential_fingerprint;
    context.generation = receipt->generation;
    context.owner_key = owner_key;
    context.dataset_id = receipt->dataset_id;
    context.actor = actor;
    context.owner = owner;
    context.layout = dataset_state_layout(base, *state_dir);
    context.app_root = std::move(*app_dir);
    context.workspace_root = std::move(*homes_dir);
    context.can_write = receipt->can_write;
    return Resolved{std::move(context)};
}

bool ownership_context_unchanged(const StateLayout& base, const OwnershipContext& started) {
    auto current = resolve_ownership_context(base);
    if (!current.ok() || !current->has_value()) return false;
    const OwnershipContext& now = **current;
    return now.generation == started.generation && now.owner_key == started.owner_key &&
           now.dataset_id == started.dataset_id && owner_identity_equal(now.actor, started.actor) &&
           now.can_write == started.can_write;
}

}  // namespace zorla::state
