#pragma once

// Which file of a release is an installer, for which platform, and which
// one this computer is offered: decided from file names alone. Pure
// functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/update_records.hpp"
#include "records/release_feed.hpp"

namespace zorla::install {

/// The code host's web origin; release pages and downloads live below it.
inline constexpr std::string_view k_code_host_web_origin = "https://github.com";

/// The code host web origin that code-host downloads are checked against:
/// `VARNHOLT_ZORLA_CODE_HOST_WEB_ORIGIN` when it is set and not empty (so
/// tests can serve releases themselves), else `k_code_host_web_origin`.
/// Reads the environment at each call.
std::string code_host_web_origin();

/// What a file name says it installs. Each member is one of the fixed
/// words, never empty.
struct InstallerClass {
    /// `windows`, `macos` or `linux`.
    std::string_view platform;
    /// `x86_64` or `aarch64`.
    std::string_view arch;
    /// `installer`, `msi`, `dmg`, `deb`, `appimage` or `portable`.
    std::string_view kind;

    bool operator==(const InstallerClass&) const = default;
};

/// A platform word and architecture word pair.
struct Platform {
    std::string_view platform;
    std::string_view arch;
};

/// The words of the platform this program was built for (`linux` and
/// `x86_64` on the x86-64 Linux build).
Platform running_platform();

/// The classification of a file name, ASCII letters compared without case;
/// none when the platform, architecture or kind cannot be told.
std::optional<InstallerClass> classify_installer_name(std::string_view name);

/// The preference of an installer kind on a platform, 0 best; none when
/// the kind is never offered there.
std::optional<int> installer_kind_rank(std::string_view platform, std::string_view kind);

/// Whether the asset is downloaded from exactly
/// "<code_host_web_origin()>/<repository>/releases/download/<tag>/<name>", every part
/// inserted verbatim and compared byte for byte.
bool is_official_asset_url(std::string_view repository, std::string_view tag, const records::GithubAsset& asset);

/// The asset as a `ReleaseAsset` when its name classifies, with the digest
/// `checksums` holds for exactly its name (empty when none).
std::optional<ReleaseAsset> match_release_asset_name(const ChecksumMap& checksums, const records::GithubAsset& asset);

/// The installer candidates among `assets`, in their order: an asset of
/// size 0, one not downloaded from exactly the official address of
/// `repository` and `tag`, or one `match_release_asset_name` rejects is
/// left out.
std::vector<ReleaseAsset> collect_official_release_assets(const std::vector<records::GithubAsset>& assets,
                                                          std::string_view repository, std::string_view tag,
                                                          const ChecksumMap& checksums);

/// Every installer of a code-host release, of every platform, in listing
/// order (`collect_official_release_assets` over its assets and tag). May be
/// empty.
std::vector<ReleaseAsset> select_release_assets(const records::GithubRelease& release, std::string_view repository,
                                                const ChecksumMap& checksums);

/// The installer offered to a computer of `platform`: among the assets of
/// its platform and architecture that carry a 64-digit digest, whose name
/// starts (without case) with "varnholt-zorla-<version>-", still classifies
/// as recorded and whose kind has a rank there, the first of the best rank.
/// None when there is no such asset.
std::optional<ReleaseAsset> select_release_asset(const UpdateRelease& release, Platform platform);
std::optional<ReleaseAsset> select_release_asset(const UpdateRelease& release);

}  // namespace zorla::install
