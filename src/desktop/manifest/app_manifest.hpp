#pragma once

// The shell's fixed description of itself: who it is, where the first page
// of its windows comes from, how it is packaged, what the deep-link
// extension serves, and which commands the pages may call. Built once at
// start, before any window exists, and never changed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/manifest/command_access.hpp"
#include "desktop/manifest/embedded_web_assets.hpp"
#include "desktop/manifest/permissions.hpp"
#include "util/error.hpp"

namespace zorla::desktop::manifest {

/// A semantic version (major.minor.patch, optional "-pre-release" and
/// "+build" parts).
struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;

    /// Fails for anything but the semantic version grammar (no leading
    /// zeros, no "v" prefix, identifiers of [0-9A-Za-z-]).
    static Result<SemanticVersion> parse(std::string_view text);
    bool operator==(const SemanticVersion&) const = default;
};

/// Settings of the disk image of the other desktop platform.
struct DiskImageSettings {
    std::uint32_t window_width = 0;
    std::uint32_t window_height = 0;
    std::uint32_t app_x = 0;
    std::uint32_t app_y = 0;
    std::uint32_t applications_folder_x = 0;
    std::uint32_t applications_folder_y = 0;
};

/// Configuration values the framework reads. What is absent or false here
/// is declared as none: no window, tray, content security policy, inline
/// capability, file-access protocol or isolation frame, no development
/// server, and none of the optional packaging texts.
struct DesktopBundleSettings {
    std::string product_name;
    std::string version;
    std::string identifier;
    /// The folder whose files make up the embedded front end.
    std::string frontend_dist;
    std::optional<std::string> dev_url;
    std::vector<std::string> windows;
    bool tray_icon = false;
    std::optional<std::string> content_security_policy;
    std::optional<std::string> dev_content_security_policy;
    std::vector<std::string> inline_capabilities;
    bool file_access_protocol = false;
    bool isolation = false;

    std::vector<std::string> bundle_icons;
    std::vector<std::string> external_bin;
    /// Resources, publisher, home page, legal notice, licence, category,
    /// descriptions, file associations: none.
    std::vector<std::string> resources;
    std::optional<std::string> publisher;
    std::string macos_minimum_system_version;
    DiskImageSettings macos_disk_image;
    std::string ios_minimum_system_version;
    std::uint32_t android_min_sdk = 0;
    std::string rpm_release;

    /// One JSON object per extension name.
    nlohmann::json plugins;
};

struct DesktopPackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct DesktopAppManifest {
    DesktopBundleSettings config;
    EmbeddedWebAssets assets;
    /// 32 × 32 RGBA, for every window that sets no icon of its own.
    std::span<const unsigned char> default_window_icon;
    DesktopPackageInfo package_info;
    PermissionManifests permission_manifests;
    CommandAccessList access;
};

/// The deep-link scheme of the shell ("zorla").
inline constexpr std::string_view k_deep_link_scheme = "zorla";

/// Assembles the description around `assets`. Fails only when one of its
/// fixed values is malformed (the version, a permission a grant names, a
/// window or URL pattern of the access list); no partial description is
/// ever returned. No other input, no side effect.
Result<DesktopAppManifest> build_desktop_app_manifest(EmbeddedWebAssets assets);

/// The status the shell ends with when its description cannot be built.
inline constexpr int k_manifest_failure_status = 101;
inline constexpr std::size_t k_manifest_thread_stack = 8u * 1024u * 1024u;

/// What the shell's main does first: builds the description on a thread of
/// its own whose stack is 8 MiB, and waits for it. Failures: "unable to
/// create thread with 8MiB stack" (with the system's reason), or the build's
/// own failure; the caller writes the one line on standard error and ends
/// with `k_manifest_failure_status`.
Result<DesktopAppManifest> build_desktop_app_manifest_at_start(EmbeddedWebAssets assets);

}  // namespace zorla::desktop::manifest
