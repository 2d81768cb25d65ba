/*
 * Builds on disk the state tree an ownership check reads: the owner pointer, the dataset folders,
 * the active receipt, the agent CLI's user configuration and the broker's control file. It can
 * also damage that tree in named ways. make_ownership_fixture writes every file from one set of
 * generated or given identifiers and then applies each requested flaw on top. The flaw table maps
 * each flaw to a stable text name and serves both lookups and the full list. Damage to folders
 * runs after every file exists, and the returned paths stay the nominal ones even where a link now
 * redirects them.
 */
#include "support/ownership_fixture.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "json/writer.hpp"
#include "platform/atomic_file.hpp"
#include "records/ownership.hpp"
#include "state/ownership.hpp"
#include "util/sha256.hpp"

namespace zorla::testing {

namespace fs = std::filesystem;

namespace {

using Flaw = OwnershipFlaw;

// One entry per flaw and its name. Both lookups scan this table in order, and all_ownership_flaws
// returns the flaws in the same order.
constexpr std::array<std::pair<Flaw, std::string_view>, 42> k_flaw_names{{
    {Flaw::no_token, "no-token"},
    {Flaw::blank_token, "blank-token"},
    {Flaw::no_user_config, "no-user-config"},
    {Flaw::expired, "expired"},
    {Flaw::expires_now, "expires-now"},
    {Flaw::bad_expiry, "bad-expiry"},
    {Flaw::fingerprint_mismatch, "fingerprint-mismatch"},
    {Flaw::fingerprint_upper_case, "fingerprint-upper-case"},
    {Flaw::not_ready, "not-ready"},
    {Flaw::version_2, "version-2"},
    {Flaw::null_actor, "null-actor"},
    {Flaw::missing_owner, "missing-owner"},
    {Flaw::actor_other_id, "actor-other-id"},
    {Flaw::actor_other_issuer, "actor-other-issuer"},
    {Flaw::other_kind, "other-kind"},
    {Flaw::long_owner_id, "long-owner-id"},
    {Flaw::bad_generation, "bad-generation"},
    {Flaw::wrong_scope_key, "wrong-scope-key"},
    {Flaw::swapped_identity_order, "swapped-identity-order"},
    {Flaw::wrong_data_root, "wrong-data-root"},
    {Flaw::data_root_other_case, "data-root-other-case"},
    {Flaw::data_root_loose_separators, "data-root-loose-separators"},
    {Flaw::receipt_at_limit, "receipt-at-limit"},
    {Flaw::oversized_receipt, "oversized-receipt"},
    {Flaw::receipt_not_utf8, "receipt-not-utf8"},
    {Flaw::receipt_directory, "receipt-directory"},
    {Flaw::receipt_link, "receipt-link"},
    {Flaw::receipt_dangling_link, "receipt-dangling-link"},
    {Flaw::no_receipt, "no-receipt"},
    {Flaw::owner_dir_missing, "owner-dir-missing"},
    {Flaw::owner_dir_link, "owner-dir-link"},
    {Flaw::pointer_missing, "pointer-missing"},
    {Flaw::pointer_other_dataset, "pointer-other-dataset"},
    {Flaw::pointer_version_2, "pointer-version-2"},
    {Flaw::dataset_dir_link, "dataset-dir-link"},
    {Flaw::member_homes_link, "member-homes-link"},
    {Flaw::member_homes_dangling_link, "member-homes-dangling-link"},
    {Flaw::state_dir_file, "state-dir-file"},
    {Flaw::app_dir_missing, "app-dir-missing"},
    {Flaw::state_root_link, "state-root-link"},
    {Flaw::control_short_token, "control-short-token"},
    {Flaw::no_control, "no-control"},
}};

constexpr std::string_view k_broker_id = "fixture-broker";
// The size flaws pad the receipt to exactly this limit, or to one byte past it.
constexpr std::size_t k_receipt_limit = records::k_ownership_record_limit;

// Returns 2 * bytes lowercase hex digits from OpenSSL's generator, high nibble first, and aborts
// the process if the generator fails. For example, random_hex(32) gives 64 digits.
std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) std::abort();
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        hex += k_digits[b >> 4];
        hex += k_digits[b & 0x0F];
    }
    return hex;
}

/// A random version-4 UUID in lower case.
std::string random_uuid() {
    // Digit 12 becomes the version digit 4. Digit 16 becomes one of 8, 9, a or b, picked by its
    // character code modulo 4: 'c' (99) gives 'b'. The 32 digits are then grouped 8-4-4-4-12.
    std::string hex = random_hex(16);
    hex[12] = '4';
    hex[16] = "89ab"[static_cast<unsigned char>(hex[16]) % 4];
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

std::string two_digits(std::int64_t value) {
    // Valid only for 0 through 99, which covers months, days, hours, minutes and seconds. For
    // example, 7 gives "07".
    return std::string{static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

/// Seconds since 1970 (not before) as "YYYY-MM-DDTHH:MM:SSZ".
std::string rfc3339_utc(std::int64_t seconds) {
    // Division here truncates toward zero, which is why seconds must not be negative.
    const std::int64_t days = seconds / 86400;
    const std::int64_t rest = seconds % 86400;
    // Civil date from days since 1970-01-01 (400-year eras).
    const std::int64_t z = days + 719468;
    // Adding 719468 counts days from a year that begins in March, so leap days fall at year end.
    // For seconds 0 the steps give z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, day 1,
    // month 1, and year 369 + 1600 + 1 = 1970.
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March (0) to February (11). Values 10 and 11 become January and
    // February of the next civil year, which is why one is added to the year for months up to 2.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // The year is printed without padding, while the other fields are always two digits.
    return std::to_string(year) + "-" + two_digits(month) + "-" + two_digits(day) + "T" + two_digits(rest / 3600) +
           ":" + two_digits(rest / 60 % 60) + ":" + two_digits(rest % 60) + "Z";
}

std::int64_t seconds_of(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

std::string upper_case(std::string text) {
    // Only ASCII a to z change, so hex digits turn upper case and every other byte stays as it is.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return text;
}

// Turns a filesystem error code into an OS error carrying `what` as context, or success when the
// code is clear.
Result<void> fs_result(const std::error_code& error, const std::string& what) {
    if (error) return Error::os(error.value()).context(what);
    return {};
}

Result<void> make_dirs(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    return fs_result(error, "create " + path.string());
}

Result<void> write(const fs::path& path, std::string_view bytes, mode_t mode) {
    // Creates missing parent folders first, then replaces the file atomically with the given
    // permission bits.
    if (auto made = make_dirs(path.parent_path()); !made.ok()) return made;
    platform::ReplaceOptions options;
    options.mode = mode;
    return platform::replace_file_atomically(path, bytes, options);
}

Result<void> remove_tree(const fs::path& path) {
    std::error_code error;
    // remove_all does not follow a link, and a missing path is no error. This lets it clear a
    // link, a file, a folder or nothing.
    fs::remove_all(path, error);
    return fs_result(error, "remove " + path.string());
}

Result<void> move_entry(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    return fs_result(error, "rename " + from.string());
}

Result<void> make_link(const fs::path& target, const fs::path& link) {
    std::error_code error;
    fs::create_symlink(target, link, error);
    return fs_result(error, "link " + link.string());
}

/// Moves the folder at `path` to `elsewhere` and leaves a link to it in its
/// place: the data is all there, only the way to it redirects.
Result<void> replace_with_link(const fs::path& path, const fs::path& elsewhere) {
    if (auto moved = move_entry(path, elsewhere); !moved.ok()) return moved;
    return make_link(elsewhere, path);
}

/// The receipt's bytes, padded with an extra key to exactly `size` bytes
/// when `size` is given.
std::string receipt_bytes(json::Value receipt, std::optional<std::size_t> size) {
    // Without a size, the receipt is the pretty text plus a newline.
    if (!size) return json::to_text(receipt, json::Style::pretty) + "\n";
    receipt["padding"] = "";
    // The text is measured with an empty padding value, newline included, so each added 'x' adds
    // exactly one byte. With a bare size of 300 and a size of 1024, 724 'x's give 1024 bytes. A
    // size at or below the bare size leaves the padding empty.
    const std::size_t bare = json::to_text(receipt, json::Style::pretty).size() + 1;
    receipt["padding"] = std::string(*size > bare ? *size - bare : 0, 'x');
    return json::to_text(receipt, json::Style::pretty) + "\n";
}

}  // namespace

std::string_view ownership_flaw_name(OwnershipFlaw flaw) {
    for (const auto& [value, name] : k_flaw_names) {
        if (value == flaw) return name;
    }
    // A value missing from the table gets "?".
    return "?";
}

std::optional<OwnershipFlaw> ownership_flaw_from_name(std::string_view name) {
    for (const auto& [value, known] : k_flaw_names) {
        // Names must match exactly, case included; an unknown name gives no value.
        if (known == name) return value;
    }
    return std::nullopt;
}

const std::vector<OwnershipFlaw>& all_ownership_flaws() {
    // Built once, on the first call, from the table in table order.
    static const std::vector<OwnershipFlaw> flaws = [] {
        std::vector<OwnershipFlaw> all;
        for (const auto& entry : k_flaw_names) all.push_back(entry.first);
        return all;
    }();
    return flaws;
}

Result<OwnershipFixture> make_ownership_fixture(const fs::path& state_root, const OwnershipFixtureOptions& options) {
    // Flaws are only tested for presence in the options' list, so duplicates and their order there
    // make no difference.
    const auto has = [&options](Flaw flaw) {
        return std::find(options.flaws.begin(), options.flaws.end(), flaw) != options.flaws.end();
    };

    OwnershipFixture made;
    made.state_root = state_root;
    // With the root itself a link, the tree lies in a sibling and every
    // path written into the files still goes through the link.
    const fs::path tree = has(Flaw::state_root_link) ? fs::path(state_root.string() + ".target") : state_root;
    // Only an empty real folder at state_root is removed to make room for the link. symlink_status
    // keeps an existing link from being followed, and a non-empty folder stays, so making the link
    // then reports an error.
    if (has(Flaw::state_root_link)) {
        std::error_code error;
        if (fs::is_directory(fs::symlink_status(state_root, error)) && fs::is_empty(state_root, error)) {
            fs::remove(state_root, error);
        }
        if (auto made_tree = make_dirs(tree); !made_tree.ok()) return std::move(made_tree).error();
        if (auto linked = make_link(tree, state_root); !linked.ok()) return std::move(linked).error();
    } else if (auto made_root = make_dirs(state_root); !made_root.ok()) {
        return std::move(made_root).error();
    }

    // Each default applies when the option is left empty: the config under the state root, a
    // 64-digit token, and fresh UUIDs for the generation and the dataset.
    made.user_config_path =
        options.user_config_path.empty() ? state_root / "agent-cli" / "config.json" : options.user_config_path;
    made.token = options.token.empty() ? random_hex(32) : options.token;
    made.generation = options.generation.empty() ? random_uuid() : options.generation;
    made.dataset_id = options.dataset_id.empty() ? random_uuid() : options.dataset_id;
    made.broker_id = k_broker_id;
    made.control_token = random_hex(32);

    // long_owner_id replaces the owner id with 257 'o' characters. The actor id defaults to the
    // owner id before actor_other_id appends "-other".
    std::string owner_id = has(Flaw::long_owner_id) ? std::string(257, 'o') : options.owner_id;
    std::string actor_id = options.actor_id.empty() ? owner_id : options.actor_id;
    if (has(Flaw::actor_other_id)) actor_id += "-other";
    const std::string kind = has(Flaw::other_kind) ? "group" : options.owner_kind;
    // The owner key, and with it the owner folder name, is the SHA-256 hex of the identity JSON
    // built from issuer, kind and owner id, taken after the kind and id flaws apply.
    made.owner_key = util::sha256_hex(state::owner_identity_json(options.issuer, kind, owner_id));

    // Every path below is joined from state_root, so with state_root_link each one leads through
    // the link.
    const fs::path owner_dir = state_root / "owners" / made.owner_key;
    made.pointer_path = owner_dir / "current.json";
    made.dataset_dir = owner_dir / "datasets" / made.dataset_id;
    made.state_dir = made.dataset_dir / "state";
    made.app_dir = made.dataset_dir / "app";
    made.member_homes_dir = made.dataset_dir / "member-homes";
    made.receipt_path = state_root / "ownership-active.json";
    made.control_path = state_root / "ownership-control.json";
    // Creating the three leaf folders also creates the dataset and owner folders above them.
    for (const fs::path* folder : {&made.state_dir, &made.app_dir, &made.member_homes_dir}) {
        if (auto created = make_dirs(*folder); !created.ok()) return std::move(created).error();
    }

    // The pointer.
    json::Value pointer = json::Value::object();
    // The pointer flaws write version 2, or a fresh dataset id that matches no folder.
    pointer["version"] = has(Flaw::pointer_version_2) ? 2 : 1;
    pointer["ownerKey"] = made.owner_key;
    pointer["datasetId"] = has(Flaw::pointer_other_dataset) ? random_uuid() : made.dataset_id;
    if (auto written = write(made.pointer_path, json::to_text(pointer, json::Style::pretty) + "\n", 0644);
        !written.ok()) {
        return std::move(written).error();
    }

    // The receipt.
    const std::string fingerprint = util::sha256_hex(made.token);
    json::Value receipt = json::Value::object();
    receipt["version"] = has(Flaw::version_2) ? 2 : 1;
    // not_ready writes "Ready", which differs from the normal value only in letter case.
    receipt["state"] = has(Flaw::not_ready) ? "Ready" : "ready";
    receipt["generation"] = has(Flaw::bad_generation) ? upper_case(made.generation) : made.generation;
    std::string scope_key = made.owner_key;
    if (has(Flaw::wrong_scope_key)) {
        scope_key = util::sha256_hex(state::owner_identity_json(options.issuer, kind, "someone-else"));
    }
    // When both scope flaws are set, the swapped order wins because it is applied later.
    if (has(Flaw::swapped_identity_order)) {
        // Passing kind before issuer hashes the same parts in a different order.
        scope_key = util::sha256_hex(state::owner_identity_json(kind, options.issuer, owner_id));
    }
    receipt["scopeKey"] = scope_key;
    receipt["datasetId"] = made.dataset_id;
    // null_actor writes JSON null in place of the actor object, and actor_other_issuer changes
    // only the actor's issuer, not the owner's.
    receipt["actor"] = has(Flaw::null_actor)
                           ? json::Value(nullptr)
                           : json::Value{{"issuer", has(Flaw::actor_other_issuer) ? "https://other.example.test"
                                                                                  : options.issuer},
                                         {"id", actor_id},
                                         {"email", options.actor_email}};
    if (!has(Flaw::missing_owner)) {
        receipt["owner"] = json::Value{{"kind", kind}, {"issuer", options.issuer}, {"id", owner_id}};
    }
    receipt["canWrite"] = options.can_write;
    std::string written_fingerprint = fingerprint;
    if (has(Flaw::fingerprint_mismatch)) written_fingerprint = util::sha256_hex(made.token + "-other");
    // fingerprint_upper_case is applied after fingerprint_mismatch and overrides it with the real
    // fingerprint in upper case.
    if (has(Flaw::fingerprint_upper_case)) written_fingerprint = upper_case(fingerprint);
    receipt["credentialFingerprint"] = written_fingerprint;
    // options.now fixes the clock so expiry is repeatable. expires_now puts expiry at exactly that
    // second, and expired puts it one hour before.
    const std::int64_t now = seconds_of(options.now.value_or(std::chrono::system_clock::now()));
    std::int64_t expires = now + options.expires_in_seconds;
    if (has(Flaw::expired)) expires = now - 3600;
    if (has(Flaw::expires_now)) expires = now;
    receipt["expiresAt"] =
        has(Flaw::bad_expiry) ? std::string("tomorrow") : rfc3339_utc(std::max<std::int64_t>(expires, 0));
    std::string data_root = made.state_dir.string();
    // The data-root flaws point at the app folder, at a state folder with different letter case,
    // or at the right folder spelled with doubled slashes, a dot segment and a trailing slash. A
    // later flaw overrides an earlier one.
    if (has(Flaw::wrong_data_root)) data_root = made.app_dir.string();
    if (has(Flaw::data_root_other_case)) data_root = (made.dataset_dir / "State").string();
    if (has(Flaw::data_root_loose_separators)) {
        data_root = state_root.string() + "//owners/./" + made.owner_key + "/datasets//" + made.dataset_id + "/state/";
    }
    receipt["dataRoot"] = data_root;
    receipt["appRoot"] = made.app_dir.string();
    receipt["workspaceRoot"] = made.member_homes_dir.string();

    // A marker goes through the JSON writer and is then swapped in the text for the single byte
    // 0xFF, so the file holds a byte that is invalid UTF-8.
    if (has(Flaw::receipt_not_utf8)) receipt["note"] = "@@";
    std::optional<std::size_t> receipt_size;
    if (has(Flaw::receipt_at_limit)) receipt_size = k_receipt_limit;
    // oversized_receipt is applied later, so it wins over receipt_at_limit.
    if (has(Flaw::oversized_receipt)) receipt_size = k_receipt_limit + 1;
    std::string receipt_text = receipt_bytes(receipt, receipt_size);
    if (has(Flaw::receipt_not_utf8)) receipt_text.replace(receipt_text.find("@@"), 2, "\xFF");
    if (!has(Flaw::no_receipt)) {
        // receipt_link writes the real file under another name and puts a link at the receipt
        // path.
        const fs::path target = has(Flaw::receipt_link) ? state_root / "receipt-elsewhere.json" : made.receipt_path;
        if (auto written = write(target, receipt_text, 0644); !written.ok()) return std::move(written).error();
        if (has(Flaw::receipt_link)) {
            if (auto linked = make_link(target, made.receipt_path); !linked.ok()) return std::move(linked).error();
        }
    }
    // These two flaws replace whatever the steps above left at the receipt path, and they apply
    // even together with no_receipt.
    if (has(Flaw::receipt_directory)) {
        if (auto removed = remove_tree(made.receipt_path); !removed.ok()) return std::move(removed).error();
        if (auto created = make_dirs(made.receipt_path); !created.ok()) return std::move(created).error();
    }
    if (has(Flaw::receipt_dangling_link)) {
        if (auto removed = remove_tree(made.receipt_path); !removed.ok()) return std::move(removed).error();
        if (auto linked = make_link(state_root / "no-such-receipt.json", made.receipt_path); !linked.ok()) {
            return std::move(linked).error();
        }
    }

    // The agent CLI's user configuration, holding the token.
    if (!has(Flaw::no_user_config)) {
        // The user entry is always present. blank_token writes only spaces as the token, and
        // no_token leaves the key out.
        json::Value auth = json::Value{{"user", {{"email", options.actor_email}, {"name", "Fixture Maker"}}}};
        if (has(Flaw::blank_token)) {
            auth["token"] = "   ";
        } else if (!has(Flaw::no_token)) {
            auth["token"] = made.token;
        }
        const json::Value config{{"auth", auth}, {"provider", "varnholtai"}, {"telemetry", {{"enabled", false}}}};
        // Mode 0600 keeps the token file private to its owner, the same as the control file below.
        if (auto written = write(made.user_config_path, json::to_text(config, json::Style::pretty) + "\n", 0600);
            !written.ok()) {
            return std::move(written).error();
        }
    }

    // The broker's control file, holding its token.
    if (!has(Flaw::no_control)) {
        const std::string control_token =
            has(Flaw::control_short_token) ? made.control_token.substr(1) : made.control_token;
        const json::Value control{{"brokerId", made.broker_id}, {"token", control_token}, {"version", 1}};
        if (auto written = write(made.control_path, json::to_text(control, json::Style::pretty) + "\n", 0600);
            !written.ok()) {
            return std::move(written).error();
        }
        // The result reports the token actually written, and an empty one when no control file
        // exists.
        made.control_token = control_token;
    } else {
        made.control_token.clear();
    }

    // Damage to the folders, done last so every file above is in place.
    if (has(Flaw::owner_dir_link)) {
        // The owner folder moves under the state root and a link takes its place. Later steps
        // still use the old paths, which now resolve through the link.
        if (auto linked = replace_with_link(owner_dir, state_root / "owner-elsewhere"); !linked.ok()) {
            return std::move(linked).error();
        }
    }
    if (has(Flaw::dataset_dir_link)) {
        // The dataset moves inside the owner folder, and goes through that folder's link when
        // owner_dir_link is also set.
        if (auto linked = replace_with_link(made.dataset_dir, owner_dir / "dataset-elsewhere"); !linked.ok()) {
            return std::move(linked).error();
        }
    }
    if (has(Flaw::member_homes_link)) {
        if (auto linked = replace_with_link(made.member_homes_dir, made.dataset_dir / "homes-elsewhere");
            !linked.ok()) {
            return std::move(linked).error();
        }
    }
    if (has(Flaw::member_homes_dangling_link)) {
        // The folder is removed and replaced by a link to a name that does not exist.
        if (auto removed = remove_tree(made.member_homes_dir); !removed.ok()) return std::move(removed).error();
        if (auto linked = make_link(made.dataset_dir / "no-such-homes", made.member_homes_dir); !linked.ok()) {
            return std::move(linked).error();
        }
    }
    if (has(Flaw::state_dir_file)) {
        if (auto removed = remove_tree(made.state_dir); !removed.ok()) return std::move(removed).error();
        // The dataset folder is still in place, so write leaves a regular file where the state
        // folder was.
        if (auto written = write(made.state_dir, "not a folder\n", 0644); !written.ok()) {
            return std::move(written).error();
        }
    }
    if (has(Flaw::app_dir_missing)) {
        if (auto removed = remove_tree(made.app_dir); !removed.ok()) return std::move(removed).error();
    }
    if (has(Flaw::pointer_missing)) {
        if (auto removed = remove_tree(made.pointer_path); !removed.ok()) return std::move(removed).error();
    }
    if (has(Flaw::owner_dir_missing)) {
        // Removing the owner folder comes last because every step above works inside it. It also
        // takes the pointer and the dataset with it.
        if (auto removed = remove_tree(owner_dir); !removed.ok()) return std::move(removed).error();
    }
    // The paths in the result are the nominal ones, whatever damage was done to the tree.
    return made;
}

}  // namespace zorla::testing
