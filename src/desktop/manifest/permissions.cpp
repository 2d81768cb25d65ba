/*
 * Builds the program's fixed permission data. Each command becomes a pair of permissions, "allow-"
 * and "deny-" followed by its name with underscores turned to hyphens, stored in its plug-in's
 * manifest; a plug-in's default commands also fill that manifest's default set. The shell's
 * fifteen commands get their own manifest under `k_app_manifest_key`, and `desktop_capabilities`
 * grants these permissions to the windows `main` and `quick-chat` by page origin, in the order the
 * access list resolves them.
 */
#include "desktop/manifest/permissions.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace zorla::desktop::manifest {

namespace {

// In byte order, as `shell_command_names` promises; each gets an allow- and a deny- permission in
// the shell's manifest, and each is granted by exactly one of the "commands" and "notifications"
// grants.
constexpr std::array<std::string_view, 15> k_shell_commands = {
    "zorla_confirm_computer_use",
    "zorla_notification_permission",
    "zorla_notification_settings",
    "zorla_notification_test",
    "zorla_open_artifact_in_browser",
    "zorla_quit_for_update",
    "zorla_refresh_quick_chat",
    "zorla_restart_after_system_reset",
    "zorla_revoke_computer_use",
    "zorla_save_text_export",
    "zorla_set_attention_badge",
    "zorla_set_system_reset_stage",
    "zorla_setup_computer_use",
    "zorla_system_reset_status",
    "zorla_titlebar_double_click",
};

/// The shell commands that pages of the quick-chat window may also call.
constexpr std::array<std::string_view, 3> k_notification_commands = {
    "zorla_notification_permission",
    "zorla_notification_settings",
    "zorla_notification_test",
};

/// The window controls that the web UI may use in both windows.
constexpr std::array<std::string_view, 5> k_window_controls = {
    "internal_toggle_maximize", "is_maximized", "minimize", "start_dragging", "toggle_maximize",
};

/// One plug-in of the framework: every command it has, and those of its
/// default set.
struct PluginCommands {
    // The manifest key, such as "core:window"; for "deep-link" and "opener" it has no "core:"
    // prefix.
    std::string_view key;
    std::vector<std::string_view> default_commands;
    // Commands that get allow- and deny- permissions but stay out of the default set, so a grant
    // naming "<key>:default" does not reach them.
    std::vector<std::string_view> other_commands;
};

const std::vector<PluginCommands>& plugin_commands() {
    // Built once, on the first call; the views point at string literals, so they stay valid for
    // the whole run.
    static const std::vector<PluginCommands> plugins = {
        {"core:app",
         {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "version"},
         {"app_hide", "app_show", "default_window_icon", "set_app_theme"}},
        {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {}},
        {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
        {"core:menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"},
         {}},
        {"core:path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
         {}},
        {"core:resources", {"close"}, {}},
        {"core:tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
         {}},
        {"core:webview",
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
         {"create_webview", "create_webview_window", "print", "set_webview_focus", "set_webview_position",
          "set_webview_size", "set_webview_zoom", "webview_close"}},
        {"core:window",
         {"activity_name",
          "available_monitors",
          "current_monitor",
          "cursor_position",
          "get_all_windows",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "scale_factor",
          "scene_identifier",
          "theme",
          "title"},
         {"center", "close", "create", "destroy", "hide", "maximize", "minimize", "set_always_on_top",
          "set_decorations", "set_focus", "set_fullscreen", "set_icon", "set_position", "set_resizable", "set_size",
          "set_title", "show", "start_dragging", "start_resize_dragging", "toggle_maximize", "unmaximize",
          "unminimize"}},
        {"deep-link", {"get_current"}, {"is_registered", "register", "unregister"}},
        {"opener", {"open_url", "reveal_item_in_dir"}, {"open_path"}},
    };
    return plugins;
}

// Example: "zorla_set_attention_badge" becomes "zorla-set-attention-badge"; only underscores
// change.
std::string kebab(std::string_view command) {
    std::string out(command);
    for (char& c : out) {
        if (c == '_') c = '-';
    }
    return out;
}

void add_allow_and_deny(PermissionManifest& manifest, std::string_view command) {
    const std::string allow = allow_permission_of(command);
    const std::string deny = deny_permission_of(command);
    // Assignment rather than insertion, so a command listed twice in one plug-in leaves a single
    // pair of permissions.
    manifest.permissions[allow] = CommandPermission{allow, {std::string(command)}, {}};
    manifest.permissions[deny] = CommandPermission{deny, {}, {std::string(command)}};
}

std::vector<std::string> texts(std::initializer_list<std::string_view> views) {
    return {views.begin(), views.end()};
}

}  // namespace

std::span<const std::string_view> shell_command_names() { return k_shell_commands; }

std::string allow_permission_of(std::string_view command) { return "allow-" + kebab(command); }
std::string deny_permission_of(std::string_view command) { return "deny-" + kebab(command); }

PermissionManifest build_application_permission_manifest() {
    PermissionManifest manifest;
    // Fifteen commands give thirty permissions; no default set is assigned, so it stays absent.
    for (const std::string_view command : k_shell_commands) add_allow_and_deny(manifest, command);
    return manifest;
}

PermissionManifests build_permission_manifests() {
    PermissionManifests manifests;
    for (const PluginCommands& plugin : plugin_commands()) {
        PermissionManifest& manifest = manifests[std::string(plugin.key)];
        std::vector<std::string> default_set;
        for (const std::string_view command : plugin.default_commands) {
            add_allow_and_deny(manifest, command);
            // The default set holds permission identifiers, not command names: "core:event" gets
            // "allow-emit", "allow-emit-to", "allow-listen" and "allow-unlisten".
            default_set.push_back(allow_permission_of(command));
        }
        for (const std::string_view command : plugin.other_commands) add_allow_and_deny(manifest, command);
        manifest.default_set = std::move(default_set);
    }
    // Inserted after the plug-ins, under a key no plug-in uses, and without a default set.
    manifests[std::string(k_app_manifest_key)] = build_application_permission_manifest();
    return manifests;
}

std::vector<DesktopCapability> desktop_capabilities() {
    std::vector<DesktopCapability> grants;

    // Fields in order: identifier, windows, web views, whether the shell's own pages are covered,
    // remote URL patterns, permissions. A pattern with no path, like the third, is read as
    // matching any path.
    DesktopCapability window_controls{"window-control", {"main", "quick-chat"}, {}, true,
                                      texts({"http://127.0.0.1:19821/*", "http://localhost:19821/*",
                                             "http://127.0.0.1:19821"}),
                                      {}};
    for (const std::string_view command : k_window_controls) {
        // Prefixed "core:window:" so the permission is looked up in the "core:window" manifest,
        // e.g. "core:window:allow-start-dragging".
        window_controls.permissions.push_back("core:window:" + allow_permission_of(command));
    }
    grants.push_back(std::move(window_controls));

    // Each "core:<plug-in>:default" grants that plug-in's default set, to the shell's own pages in
    // `main` only, with no remote origin.
    grants.push_back(DesktopCapability{"default",
                                       {"main"},
                                       {},
                                       true,
                                       {},
                                       texts({"core:path:default", "core:event:default", "core:window:default",
                                              "core:webview:default", "core:app:default", "core:image:default",
                                              "core:resources:default", "core:menu:default", "core:tray:default"})});

    DesktopCapability commands{"commands", {"main"}, {}, true,
                               texts({"http://127.0.0.1:*/*", "http://localhost:*/*"}), {}};
    DesktopCapability notifications{"notifications", {"main", "quick-chat"}, {}, true,
                                    texts({"http://127.0.0.1:*/*", "http://localhost:*/*"}), {}};
    // Unprefixed identifiers name the shell's own permissions. The three notification commands go
    // to the grant that also covers `quick-chat`; the other twelve go to `main` only.
    for (const std::string_view command : k_shell_commands) {
        const bool notification = std::find(k_notification_commands.begin(), k_notification_commands.end(),
                                            command) != k_notification_commands.end();
        (notification ? notifications : commands).permissions.push_back(allow_permission_of(command));
    }
    // This push order, after the window-control and default grants, is the order in which the
    // entries of a command granted twice are kept.
    grants.push_back(std::move(commands));
    grants.push_back(std::move(notifications));
    return grants;
}

}  // namespace zorla::desktop::manifest
