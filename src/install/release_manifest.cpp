/*
 * Checks the product's release API origin and its release manifest before a release is offered.
 * `api_origin_from_text` parses an address and keeps only a bare https origin, or http on a
 * loopback host, and `check_api_origin` feeds it the environment override or the built-in origin.
 * `validate_release_feed` parses the feed and checks the schema, channel, strict version,
 * installer count and release page. The release page may use either accepted tag spelling. It then
 * passes each installer through `validate_asset` in manifest order and returns the first error
 * met. An installer passes only when its name classifies and matches its declared os and arch, its
 * size and digest are in range, and its URL is the official download for one of the tags.
 */
#include "install/release_manifest.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "install/release_assets.hpp"
#include "records/release_feed.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/url.hpp"

namespace zorla::install {

namespace {

// Largest declared installer size, 2^31 bytes. `validate_asset` rejects a size of 0 and anything
// above this.
constexpr std::uint64_t k_max_installer_bytes = 2'147'483'648;
// Most installers a manifest may list. `validate_release_feed` rejects an empty list and any list
// longer than this.
constexpr std::size_t k_max_installers = 12;

// Hosts for which plain http is accepted. The IPv6 loopback is listed both with and without
// brackets.
bool is_local_host(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

// Accepts a non-empty run of ASCII digits whose value fits in 64 bits.
bool is_decimal_u64(std::string_view piece) {
    if (piece.empty()) return false;
    std::uint64_t value = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // This is true exactly when value * 10 + digit would exceed the maximum. So
        // "18446744073709551616" (2^64) fails at its last digit instead of wrapping.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// Three dot-separated numbers before any '-', and only letters, digits,
// '.' and '-' overall: no 'v' prefix, no build metadata.
bool is_strict_version(std::string_view version) {
    // Any character outside the allowed set fails first, so "1.2.3+b" fails at '+'.
    for (const char c : version) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '-';
        if (!allowed) return false;
    }
    // Only the text before the first '-' must be three numbers. A pre-release after it is held
    // only to the character rule, so "1.2.3-rc.1" passes.
    std::string_view core = version.substr(0, version.find('-'));
    for (int piece = 0; piece < 3; ++piece) {
        const std::size_t dot = core.find('.');
        if (piece < 2 && dot == std::string_view::npos) return false;
        if (piece == 2 && dot != std::string_view::npos) return false;
        if (!is_decimal_u64(core.substr(0, dot))) return false;
        core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
    }
    return true;
}

// Index 0 is the version itself and index 1 is the version with a leading 'v'. The release page
// and every download URL may use either one.
std::array<std::string, 2> accepted_tags(std::string_view version) {
    return {std::string(version), "v" + std::string(version)};
}

// Built from the fixed origin constant, not from the environment-overridable
// `code_host_web_origin()`. The result is compared byte for byte with the feed's release URL.
std::string official_release_page(std::string_view tag) {
    std::string page(k_code_host_web_origin);
    page.append("/").append(k_official_repository).append("/releases/tag/").append(tag);
    return page;
}

std::string official_download(std::string_view tag, std::string_view name) {
    std::string url(k_code_host_web_origin);
    url.append("/").append(k_official_repository).append("/releases/download/").append(tag).append("/").append(name);
    return url;
}

// Any architecture other than aarch64 maps to "x64".
std::string_view manifest_arch_word(std::string_view arch) { return arch == "aarch64" ? "arm64" : "x64"; }

// `portable` classifies as a name but is not accepted in a manifest.
bool is_offered_kind(std::string_view kind) {
    return kind == "dmg" || kind == "msi" || kind == "deb" || kind == "installer" || kind == "appimage";
}

// The checks run in this order: the name must classify, the platform must match, the kind must be
// offered, size and digest must be valid, and the URL must be official. For version 1.4.0 and a
// Linux x86_64 deb, os must be "linux", arch must be "x64", and the name must start with the
// product prefix followed by "1.4.0-linux-x64".
Result<ReleaseAsset> validate_asset(const records::Asset& asset, std::string_view version,
                                    const std::array<std::string, 2>& tags) {
    const auto found = classify_installer_name(asset.name);
    if (!found) return Error::message(k_unknown_installer);

    const std::string_view arch_word = manifest_arch_word(found->arch);
    std::string prefix = "varnholt-zorla-";
    prefix.append(version).append("-").append(found->platform).append("-").append(arch_word);
    if (asset.os != found->platform || asset.arch != arch_word || !asset.name.starts_with(prefix)) {
        return Error::message(k_installer_platform_mismatch);
    }
    if (!is_offered_kind(found->kind)) return Error::message(k_installer_platform_mismatch);

    // The size must lie in 1..2^31 and the digest must pass `is_sha256_hex`.
    if (asset.bytes < 1 || asset.bytes > k_max_installer_bytes || !is_sha256_hex(asset.sha256)) {
        return Error::message(k_installer_checksum_missing);
    }
    if (asset.url != official_download(tags[0], asset.name) && asset.url != official_download(tags[1], asset.name)) {
        return Error::message(k_installer_not_official);
    }

    ReleaseAsset result;
    result.platform = std::string(found->platform);
    result.arch = std::string(found->arch);
    result.url = asset.url;
    // The digest is stored lower-cased, so it has a single case whatever the manifest used.
    result.sha256 = util::ascii_lowercase(asset.sha256);
    result.kind = std::string(found->kind);
    result.name = asset.name;
    return result;
}

}  // namespace

Result<std::string> api_origin_from_text(std::string_view address) {
    auto url = util::parse_url(address);
    if (!url.ok()) return std::move(url).error().context(std::string(k_invalid_api_origin));

    // Any scheme other than https, or http on a non-loopback host, fails here.
    const bool secure = url->scheme == "https" || (url->scheme == "http" && is_local_host(url->host));
    // A root-only address parses to a single empty path segment. Any other path, user information,
    // query or fragment makes the origin not bare.
    const bool bare = url->username.empty() && url->password.empty() && url->path.size() == 1 &&
                      url->path.front().empty() && !url->opaque_path && !url->query && !url->fragment;
    if (!secure || !bare) return Error::message(k_api_origin_not_https);
    return util::serialize_origin(*url);
}

Result<std::string> check_api_origin() {
    const char* value = std::getenv("VARNHOLT_ZORLA_API_URL");
    // An unset or non-UTF-8 variable falls back to the built-in origin. A set but unusable address
    // is an error and does not fall back.
    if (value != nullptr && util::is_valid_utf8(value)) return api_origin_from_text(value);
    return api_origin_from_text(k_release_api_origin);
}

Result<UpdateRelease> validate_release_feed(std::string_view body, std::string_view channel) {
    auto feed = records::parse_release_feed(body);
    if (!feed.ok()) return std::move(feed).error().context(std::string(k_invalid_release_metadata));

    // Only schema version 1 is accepted, and the channel must equal the requested one exactly.
    if (feed->schema_version != 1 || feed->channel != channel || !is_strict_version(feed->version)) {
        return Error::message(k_invalid_version_or_channel);
    }
    if (feed->assets.empty() || feed->assets.size() > k_max_installers) return Error::message(k_invalid_installer_list);

    const auto tags = accepted_tags(feed->version);
    if (feed->release_url != official_release_page(tags[0]) && feed->release_url != official_release_page(tags[1])) {
        return Error::message(k_notes_not_official);
    }

    UpdateRelease release;
    release.version = feed->version;
    release.release_url = feed->release_url;
    release.notes = feed->notes;
    // The release is returned only when every asset passed. The first bad asset's error ends
    // validation.
    for (const auto& asset : feed->assets) {
        auto checked = validate_asset(asset, feed->version, tags);
        if (!checked.ok()) return std::move(checked).error();
        release.assets.push_back(std::move(*checked));
    }
    return release;
}

}  // namespace zorla::install
