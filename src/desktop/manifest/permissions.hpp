#pragma once

// The permissions pages may be granted, and the shell's grants of them:
// the shell's own permission manifest for its fifteen commands, the
// manifests of the web-view framework's plug-ins, and the four capabilities
// that give permissions to the windows `main` and `quick-chat` by page
// origin. All of it is fixed data of the program; the access list
// (command_access.hpp) is resolved from it once at start.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorla::desktop::manifest {

/// The key of the shell's own manifest among the plug-ins' manifests.
inline constexpr std::string_view k_app_manifest_key = "__app-acl__";
/// Permission identifiers "core:<plug-in>:<permission>" name a permission of
/// the framework's core plug-in "<plug-in>", whose manifest is keyed
/// "core:<plug-in>"; "<permission>" alone names one of the shell's own.
inline constexpr std::string_view k_core_prefix = "core:";
/// The name of a manifest's default permission set.
inline constexpr std::string_view k_default_set = "default";

/// One permission: the commands it allows and those it denies.
struct CommandPermission {
    std::string identifier;
    std::vector<std::string> commands_allowed;
    std::vector<std::string> commands_denied;
};

/// The permissions of one plug-in (or of the shell), by identifier in byte
/// order, and its default set: the identifiers of the permissions it
/// grants when a capability names "<key>:default". The shell's own manifest
/// has no default set.
struct PermissionManifest {
    std::map<std::string, CommandPermission, std::less<>> permissions;
    std::optional<std::vector<std::string>> default_set;
};

using PermissionManifests = std::map<std::string, PermissionManifest, std::less<>>;

/// The fifteen commands the shell's command router answers, in byte order.
std::span<const std::string_view> shell_command_names();

/// "allow-" or "deny-" followed by the command name with every "_" made "-".
std::string allow_permission_of(std::string_view command);
std::string deny_permission_of(std::string_view command);

/// The shell's own manifest: for each of its fifteen commands one permission
/// that allows it and one that denies it (30), no default set.
PermissionManifest build_application_permission_manifest();

/// Every manifest the access list resolves against: the framework's core
/// plug-ins ("core:app", "core:event", "core:image", "core:menu",
/// "core:path", "core:resources", "core:tray", "core:webview",
/// "core:window"), the deep-link and opener extensions ("deep-link",
/// "opener"), and the shell's own under `k_app_manifest_key`. Each plug-in
/// has an allow- and a deny- permission per command and a default set.
PermissionManifests build_permission_manifests();

/// One grant: the windows (label patterns) and web views it covers, whether
/// it covers the shell's own pages, the remote URL patterns of the pages it
/// covers, and the permissions it grants. The identifier only names the
/// grant in build errors.
struct DesktopCapability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    bool local = false;
    std::vector<std::string> remote_urls;
    std::vector<std::string> permissions;
};

/// The shell's four grants, in the order they resolve: a command granted by
/// two keeps the entries of the earlier first (the window-control grant
/// comes before the default grant).
std::vector<DesktopCapability> desktop_capabilities();

}  // namespace zorla::desktop::manifest
