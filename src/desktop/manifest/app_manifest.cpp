/*
 * Builds the shell's fixed description: the version text is checked against the semantic version
 * grammar, the bundle and package settings are filled with constant values, and the permission
 * manifests are resolved into the command access list. The helpers in the anonymous namespace
 * serve SemanticVersion::parse, which cuts off "+build" first and "-pre-release" second, so a dash
 * inside build metadata stays there. build_desktop_app_manifest_at_start runs the whole build on a
 * thread with a larger stack and hands back whatever it produced.
 */
#include "desktop/manifest/app_manifest.hpp"

#include <algorithm>
#include <charconv>

#include "platform/thread_with_stack.hpp"
#include "version.hpp"

namespace zorla::desktop::manifest {

namespace {

constexpr std::string_view k_product_name = "Varnholt Zorla";
constexpr std::string_view k_version = k_product_version;

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty text is not numeric, which lets version_number reject an empty part such as the middle of
// "1..3".
bool is_numeric(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Dot-separated identifiers, none empty; numeric ones without leading zeros
// when `numeric_rule` asks for it (pre-release), not for build metadata.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(text.find('.', start), text.size());
        const std::string_view part = text.substr(start, end - start);
        // An empty text, or a leading, trailing or doubled dot, gives an empty part here, so "",
        // "rc." and "rc..1" all fail.
        if (part.empty()) return false;
        for (const char c : part) {
            if (!is_identifier_char(c)) return false;
        }
        // "rc.01" fails as a pre-release but "+001" passes as build metadata, and "0a" passes
        // either way because it is not all digits.
        if (numeric_rule && is_numeric(part) && part.size() > 1 && part[0] == '0') return false;
        if (end == text.size()) return true;
        start = end + 1;
    }
}

Result<std::uint64_t> version_number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports an out-of-range error for values beyond 64 bits, so
    // "18446744073709551616" fails; is_numeric also rejects a sign or an empty part, and "0"
    // passes while "01" fails.
    if (!is_numeric(text) || error != std::errc{} || end != text.data() + text.size() ||
        (text.size() > 1 && text[0] == '0')) {
        return Error::message("invalid version number \"" + std::string(text) + "\"");
    }
    return value;
}

Result<CommandAccessList> resolve_access(const PermissionManifests& manifests) {
    const std::vector<DesktopCapability> grants = desktop_capabilities();
    return CommandAccessList::resolve(manifests, grants);
}

}  // namespace

Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    const auto invalid = [&] { return Error::message("invalid semantic version \"" + std::string(text) + "\""); };
    SemanticVersion version;
    std::string_view core = text;
    // Build metadata is removed before the pre-release search: "1.2.3-rc.1+exp-7" gives build
    // "exp-7", then core "1.2.3-rc.1" and pre_release "rc.1".
    if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
        version.build = std::string(core.substr(plus + 1));
        if (!valid_identifiers(version.build, false)) return invalid();
        core = core.substr(0, plus);
    }
    if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(core.substr(dash + 1));
        if (!valid_identifiers(version.pre_release, true)) return invalid();
        core = core.substr(0, dash);
    }
    std::uint64_t* const numbers[] = {&version.major, &version.minor, &version.patch};
    std::size_t start = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t end = i < 2 ? core.find('.', start) : core.size();
        if (end == std::string_view::npos) return invalid();
        auto number = version_number(core.substr(start, end - start));
        if (!number.ok()) return invalid();
        *numbers[i] = *number;
        start = end + 1;
    }
    return version;
}

Result<DesktopAppManifest> build_desktop_app_manifest(EmbeddedWebAssets assets) {
    // The version is checked first, so a malformed version fails the build before any settings or
    // access list are made.
    auto version = SemanticVersion::parse(k_version);
    if (!version.ok()) return std::move(version).error();

    DesktopBundleSettings config;
    config.product_name = std::string(k_product_name);
    config.version = std::string(k_version);
    config.identifier = "com.varnholt.zorla";
    config.frontend_dist = "loading";
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};
    config.external_bin = {"binaries/node", "binaries/varnholt-zorla-daemon", "binaries/varnholt-zorla-analytics",
                           "binaries/zorla"};
    config.macos_minimum_system_version = "10.13";
    config.macos_disk_image = DiskImageSettings{660, 400, 180, 170, 480, 170};
    config.ios_minimum_system_version = "14.0";
    config.android_min_sdk = 24;
    config.rpm_release = "1";
    config.plugins = {{"deep-link", {{"desktop", {{"schemes", {std::string(k_deep_link_scheme)}}}}}}};

    DesktopPackageInfo package;
    package.name = std::string(k_product_name);
    package.version = std::move(*version);
    package.description = std::string(k_product_name) + " desktop shell (WebKitGTK 2)";
    package.package_name = "varnholt-zorla-desktop";

    PermissionManifests manifests = build_permission_manifests();
    auto access = resolve_access(manifests);
    if (!access.ok()) return std::move(access).context("resolve the command access list").error();

    return DesktopAppManifest{std::move(config),
                              std::move(assets),
                              std::span<const unsigned char>(k_default_window_icon_rgba),
                              std::move(package),
                              std::move(manifests),
                              std::move(*access)};
}

Result<DesktopAppManifest> build_desktop_app_manifest_at_start(EmbeddedWebAssets assets) {
    std::optional<Result<DesktopAppManifest>> built;
    auto ran = platform::run_on_thread_with_stack(k_manifest_thread_stack, [&] {
        built.emplace(build_desktop_app_manifest(assets));
    });
    if (!ran.ok()) return std::move(ran).context("unable to create thread with 8MiB stack").error();
    // Once ran is ok, the thread has been waited for, so built holds the build's own result,
    // success or failure, which is passed on unchanged.
    return std::move(*built);
}

}  // namespace zorla::desktop::manifest
