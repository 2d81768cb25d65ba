/*
 * Chooses the installer to download for a platform from release metadata. Asset names are
 * lowercased and classified into platform, architecture and kind by substring and suffix tests.
 * collect_official_release_assets keeps assets of nonzero size whose download URL equals one built
 * from the code-host origin, repository, tag and name, each with its SHA-256 from the checksum map
 * when listed. select_release_asset then checks each candidate again against the platform, its
 * digest, a versioned name prefix and a fresh classification, and keeps the one whose kind ranks
 * best.
 */
#include "install/release_assets.hpp"

#include <cstdlib>

#include "util/text.hpp"

namespace zorla::install {

namespace {

constexpr std::string_view k_product_prefix = "varnholt-zorla-";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::optional<std::string_view> classify_platform(std::string_view name) {
    // The first matching platform wins, so "app-macos-x64.deb" is classified macos.
    if (contains(name, "macos") || name.ends_with(".dmg") || contains(name, "darwin")) return "macos";
    if (contains(name, "windows") || name.ends_with(".exe") || name.ends_with(".msi")) return "windows";
    if (contains(name, "linux") || name.ends_with(".deb") || name.ends_with(".appimage")) return "linux";
    return std::nullopt;
}

std::optional<std::string_view> classify_arch(std::string_view name) {
    // ARM names are tested before x86 ones; when a name carries tokens for both, the ARM one
    // decides.
    if (contains(name, "arm64") || contains(name, "aarch64")) return "aarch64";
    if (contains(name, "x64") || contains(name, "x86_64") || contains(name, "amd64")) return "x86_64";
    return std::nullopt;
}

std::optional<std::string_view> classify_kind(std::string_view name) {
    // Every suffix tested below is at least 4 bytes long.
    if (name.size() < 4) return std::nullopt;
    if (name.ends_with(".dmg")) return "dmg";
    // The Windows kinds are only those of the product's own installers.
    const bool product_windows = name.starts_with(k_product_prefix) && contains(name, "-windows-");
    if (product_windows && name.ends_with("-setup.exe")) return "installer";
    if (product_windows && name.ends_with(".msi")) return "msi";
    if (name.ends_with(".deb")) return "deb";
    if (name.ends_with(".appimage")) return "appimage";
    // Archives count as portable on any platform, but no platform gives portable a rank, so
    // select_release_asset never picks one.
    if (name.ends_with(".tar.gz") || name.ends_with(".zip")) return "portable";
    return std::nullopt;
}

}  // namespace

Platform running_platform() {
#if defined(_WIN32)
    constexpr std::string_view platform = "windows";
#elif defined(__APPLE__)
    constexpr std::string_view platform = "macos";
#else
    constexpr std::string_view platform = "linux";
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
    constexpr std::string_view arch = "aarch64";
#else
    constexpr std::string_view arch = "x86_64";
#endif
    return {platform, arch};
}

std::optional<InstallerClass> classify_installer_name(std::string_view name) {
    // The name is lowercased once here, so ".AppImage" and ".DMG" match the lowercase tests in the
    // helpers.
    const std::string lowered = util::ascii_lowercase(name);
    const auto platform = classify_platform(lowered);
    const auto arch = classify_arch(lowered);
    const auto kind = classify_kind(lowered);
    if (!platform || !arch || !kind) return std::nullopt;
    return InstallerClass{*platform, *arch, *kind};
}

std::optional<int> installer_kind_rank(std::string_view platform, std::string_view kind) {
    // Lower ranks are preferred; a kind not listed for its platform gets no rank and is never
    // selected.
    if (platform == "windows") {
        if (kind == "installer") return 0;
        if (kind == "msi") return 1;
    } else if (platform == "macos") {
        if (kind == "dmg") return 0;
    } else if (platform == "linux") {
        if (kind == "deb") return 0;
        if (kind == "appimage") return 1;
    }
    return std::nullopt;
}

std::string code_host_web_origin() {
    const char* value = std::getenv("VARNHOLT_ZORLA_CODE_HOST_WEB_ORIGIN");
    // An empty variable counts as unset and falls back to the built-in origin.
    if (value != nullptr && *value != '\0') return value;
    return std::string(k_code_host_web_origin);
}

bool is_official_asset_url(std::string_view repository, std::string_view tag, const records::GithubAsset& asset) {
    std::string expected = code_host_web_origin();
    // Compared byte for byte: with origin O, repository r, tag v1 and name a.zip, the URL must be
    // exactly O/r/releases/download/v1/a.zip.
    expected.append("/").append(repository).append("/releases/download/");
    expected.append(tag).append("/").append(asset.name);
    return asset.browser_download_url == expected;
}

std::optional<ReleaseAsset> match_release_asset_name(const ChecksumMap& checksums, const records::GithubAsset& asset) {
    const auto found = classify_installer_name(asset.name);
    if (!found) return std::nullopt;
    ReleaseAsset result;
    result.platform = std::string(found->platform);
    result.arch = std::string(found->arch);
    result.url = asset.browser_download_url;
    // An asset missing from the map keeps its default sha256, which select_release_asset later
    // rejects through is_sha256_hex.
    if (const auto digest = checksums.find(asset.name); digest != checksums.end()) result.sha256 = digest->second;
    result.kind = std::string(found->kind);
    result.name = asset.name;
    return result;
}

std::vector<ReleaseAsset> collect_official_release_assets(const std::vector<records::GithubAsset>& assets,
                                                          std::string_view repository, std::string_view tag,
                                                          const ChecksumMap& checksums) {
    std::vector<ReleaseAsset> candidates;
    for (const auto& asset : assets) {
        if (asset.size == 0) continue;
        if (!is_official_asset_url(repository, tag, asset)) continue;
        if (auto matched = match_release_asset_name(checksums, asset)) candidates.push_back(std::move(*matched));
    }
    return candidates;
}

std::vector<ReleaseAsset> select_release_assets(const records::GithubRelease& release, std::string_view repository,
                                                const ChecksumMap& checksums) {
    return collect_official_release_assets(release.assets, repository, release.tag_name, checksums);
}

std::optional<ReleaseAsset> select_release_asset(const UpdateRelease& release, Platform platform) {
    // The version is lowercased like the asset name it is compared with, and the trailing '-'
    // stops a version from matching a longer one that starts with it.
    const std::string prefix = std::string(k_product_prefix) + util::ascii_lowercase(release.version) + "-";
    const ReleaseAsset* best = nullptr;
    int best_rank = 0;
    for (const auto& asset : release.assets) {
        if (asset.platform != platform.platform || asset.arch != platform.arch) continue;
        if (!is_sha256_hex(asset.sha256)) continue;
        if (!util::ascii_lowercase(asset.name).starts_with(prefix)) continue;
        // Classifying the name again passes over any asset whose stored platform, architecture or
        // kind disagrees with its own name.
        const auto again = classify_installer_name(asset.name);
        if (!again || again->platform != asset.platform || again->arch != asset.arch || again->kind != asset.kind) {
            continue;
        }
        const auto rank = installer_kind_rank(asset.platform, asset.kind);
        if (!rank) continue;
        // The strict comparison keeps the first asset among those of equal rank.
        if (best == nullptr || *rank < best_rank) {
            best = &asset;
            best_rank = *rank;
        }
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

std::optional<ReleaseAsset> select_release_asset(const UpdateRelease& release) {
    return select_release_asset(release, running_platform());
}

}  // namespace zorla::install
