#pragma once

// Starting the local services as detached children of `zorla` (the daemon,
// the analytics service, the tray program), the tray record `tray.json`,
// and opening an address in the user's browser.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tray_record.hpp"
#include "state/config.hpp"
#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::cli {

/// The environment of every started service: this process's, without
/// `VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN`, with `VARNHOLT_ZORLA_HOME` the state
/// root and `PATH` the extended search path.
std::vector<std::string> service_environment(const state::StateLayout& layout);

/// Starts the daemon with the settings' options (`--host`, `--port`,
/// `--open-url`, `--launch-at-login-policy`, `--telemetry-policy`,
/// `--api-base-url`, `--update-channel`, `--account-email` (empty when
/// absent), `--plan-state`), its output appended to `server.log`. Gives its
/// process id, which stays this child's until it ends (nothing but this
/// process reaps it while this process lives).
/// Errors: `ensure_state_dirs`; "open <log>"; "start <program>".
Result<std::uint32_t> spawn_daemon(const state::StateLayout& layout, const state::ZorlaConfig& settings,
                                   const std::filesystem::path& program);

/// Starts the analytics service on host:port, output to `analytics.log`,
/// with the environment of `service_environment` less
/// `state::k_withheld_child_variables` (the product's secrets and grants,
/// which it never uses).
Result<void> spawn_analytics(const state::StateLayout& layout, std::string_view host, std::uint16_t port,
                             const std::filesystem::path& program);

/// Whether the desktop shell is the controller of the local services:
/// `VARNHOLT_ZORLA_DESKTOP_SHELL` names something that exists and is not a
/// folder.
bool desktop_shell_is_controller();

/// Whether a graphical session is there to show a window, a tray icon or
/// a browser on: `DISPLAY` or `WAYLAND_DISPLAY` is set and not empty.
bool has_graphical_display();

/// Starts the tray program unless the desktop shell is the controller
/// (`VARNHOLT_ZORLA_DESKTOP_SHELL` names an existing file) or `tray.json`
/// names a live process; then records it. None when nothing was started
/// for those reasons; "Varnholt Zorla tray not started: no display\n"
/// without a graphical display (nothing started or recorded: the tray
/// would end at once); else "Varnholt Zorla tray started\n".
Result<std::optional<std::string>> spawn_tray(const state::StateLayout& layout, const state::ZorlaConfig& settings,
                                              std::string_view ui_address);

/// `tray.json`: absent when missing; "read <path>" when it cannot be read;
/// reported on standard error and absent when it is not a record.
Result<std::optional<TrayRecord>> read_tray_record(const state::StateLayout& layout);

/// Replaces `tray.json` whole with the record's pretty JSON.
Result<void> write_tray_record(const state::StateLayout& layout, const TrayRecord& record);

/// Deletes `web-server.json` when it exists. Error: "remove <path>".
Result<void> remove_web_server_record(const state::StateLayout& layout);

/// Whether an address may be handed to the browser: "http://" or
/// "https://", and no control character or space anywhere.
bool is_openable_url(std::string_view url);

/// Opens `url` in the user's browser with `xdg-open` (found on the search
/// path, started without a shell; nothing waits for it). Errors: "refusing
/// to open <url>: only http:// and https:// addresses without spaces or
/// control characters are opened" for anything else; the system error
/// under "open Zorla URL".
Result<void> open_url_in_browser(std::string_view url);

/// The same with `context` as the error context of a failed start.
Result<void> open_url_with_context(std::string_view url, std::string_view context);

/// Opens a folder in the user's file manager: `xdg-open` with the absolute
/// path as its one argument, started as `open_url_in_browser` starts it.
/// Errors: "refusing to open the relative path <path>"; the system error
/// under "open folder <path>".
Result<void> open_folder_in_file_manager(const std::filesystem::path& folder);

/// `text` with every control character (C0, DEL) but the line feed
/// removed, for remote text shown on a terminal.
std::string without_control_characters(std::string_view text);

}  // namespace zorla::cli
