#pragma once

// The records the update check passes between its steps and leaves
// behind: the release and installers a successful check yields, the error
// values of a failed one, the `checksums.txt` list of a code-host release
// and the `UpdateSnapshot` that `update.json` and `POST /updates/check`
// carry. The network records themselves (`Feed`, `GithubRelease`) live in
// records/release_feed.hpp.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::install {

/// An installer that passed the name checks (code host) or the manifest
/// checks (product API).
struct ReleaseAsset {
    /// `windows`, `macos` or `linux`.
    std::string platform;
    /// `x86_64` or `aarch64`.
    std::string arch;
    std::string url;
    /// Lower case; empty when a code-host release lists no digest for it.
    std::string sha256;
    /// `installer`, `msi`, `dmg`, `deb`, `appimage` or `portable`.
    std::string kind;
    std::string name;

    bool operator==(const ReleaseAsset&) const = default;
};

/// The release a successful check yields. The manifest validation leaves
/// `source` and `manifest_url` empty for the check to fill.
struct UpdateRelease {
    std::string version;
    std::string release_url;
    std::string notes;
    /// In the order of the source.
    std::vector<ReleaseAsset> assets;
    /// "zorla-api", or "github:" followed by the repository.
    std::string source;
    std::string manifest_url;

    bool operator==(const UpdateRelease&) const = default;
};

/// The failure of a check: where the release information was sought and
/// why it was not had.
struct DiscoveryError {
    /// "zorla-api", "github:<repository>" or "configuration".
    std::string source;
    /// Empty when the address could not be formed.
    std::string manifest_url;
    Error error;

    /// The chain of `error`, outermost first, joined by ": ".
    std::string message() const { return error.to_string(); }
};

inline constexpr std::string_view k_unavailable_message = "Zorla's release service is temporarily unavailable";

/// The release service cannot be reached now (kind `unavailable`); the only
/// product-API failure after which the check may ask the code host.
Error unavailable_error();
bool is_unavailable(const Error& error);

/// Whether the text is exactly 64 hexadecimal digits (either case).
bool is_sha256_hex(std::string_view text);

/// File name to lower-case digest, as a code-host release's
/// `checksums.txt` lists them.
using ChecksumMap = std::map<std::string, std::string>;

/// Reads `checksums.txt`: lines end at '\n' (a '\r' before it is dropped);
/// each line splits at runs of white space into a digest (exactly 64
/// hexadecimal digits, else the line is skipped) and a name with its
/// leading '*' removed; lines of fewer than two words are skipped and words
/// after the second ignored. A later line for a name replaces an earlier
/// one. Never fails.
ChecksumMap parse_checksums(std::string_view text);

/// The outcome of one update check. Every member is always written, the
/// absent ones as null, in this order.
struct UpdateSnapshot {
    bool success = false;
    /// "unix-ms:<milliseconds>" of the moment the check began.
    std::string checked_at;
    std::string channel;
    std::string client_type;
    std::string surface;
    std::string device_id;
    std::string current_version;
    std::optional<std::string> latest_allowed_version;
    bool update_available = false;
    /// Empty when unknown.
    std::string manifest_url;
    std::optional<std::string> error;
    /// Read as empty text when missing.
    std::string source;
    std::optional<std::string> release_url;
    std::optional<std::string> download_url;
    std::optional<std::string> download_name;
    std::optional<std::string> download_sha256;
    std::optional<std::string> notes;

    bool operator==(const UpdateSnapshot&) const = default;
};

Result<UpdateSnapshot> deserialize_update_snapshot(std::string_view document);
void serialize_update_snapshot(const UpdateSnapshot& snapshot, std::string& out, json::Style style);

/// Writes the snapshot to `update.json` (pretty JSON and one line
/// feed) after creating the state folders. The file is replaced whole
/// (a unique temporary renamed over it), so readers and concurrent checks
/// only ever see one whole snapshot. Errors: "create <folder>", and the
/// atomic writer's "write <temporary>" / "replace <path>".
Result<void> write_update_snapshot(const state::StateLayout& layout, const UpdateSnapshot& snapshot);

}  // namespace zorla::install

namespace zorla::json {

template <>
struct RecordInfo<install::UpdateSnapshot> {
    using R = install::UpdateSnapshot;
    static constexpr std::string_view name = "UpdateSnapshot";
    static constexpr auto fields = std::tuple{
        required("success", &R::success),
        required("checkedAt", &R::checked_at),
        required("channel", &R::channel),
        required("clientType", &R::client_type),
        required("surface", &R::surface),
        required("deviceId", &R::device_id),
        required("currentVersion", &R::current_version),
        optional("latestAllowedVersion", &R::latest_allowed_version),
        required("updateAvailable", &R::update_available),
        required("manifestUrl", &R::manifest_url),
        optional("error", &R::error),
        defaulted("source", &R::source),
        // The release values may also be left off the end of the sequence
        // form (absent, like a missing key).
        defaulted("releaseUrl", &R::release_url),
        defaulted("downloadUrl", &R::download_url),
        defaulted("downloadName", &R::download_name),
        defaulted("downloadSha256", &R::download_sha256),
        defaulted("notes", &R::notes),
    };
};

}  // namespace zorla::json
