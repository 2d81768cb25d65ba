#include "gtk/run_desktop_shell.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bootstrap/ownership_and_usage.hpp"
#include "core/environment.hpp"
#include "core/preferences.hpp"
#include "gtk/desktop_app.hpp"
#include "gtk/single_instance.hpp"
#include "gtk/startup_dialog.hpp"
#include "gtk/tray_icon.hpp"
#include "manifest/app_manifest.hpp"
#include "platform/standard_error.hpp"
#include "platform/state_files.hpp"
#include "state/layout.hpp"
#include "tray/menu_model.hpp"
#include "util/url.hpp"

namespace zorla::desktop::gtk {

namespace {

constexpr std::string_view k_swap_update_argument = "--zorla-swap-update";
constexpr std::string_view k_swap_update_text = "Atomic app replacement is only supported on macOS.";
constexpr std::string_view k_startup_dialog_argument = "--zorla-startup-dialog";
constexpr std::string_view k_build_failed = "error while building Varnholt Zorla: ";

/// The tray program's menu: the tray of an empty status.
std::vector<tray::TrayMenuNode> empty_tray_menu(const state::StateLayout& layout) {
    tray::TrayMenuInput input;
    input.now_seconds = bootstrap::unix_time_secs();
    input.twelve_hour_clock = true;
    input.show_headroom = core::read_desktop_preferences(layout).quick_chat_show_usage;
    return tray::build_tray_submenu_items(tray::build_tray_menu_model(input));
}

std::string working_folder() {
    std::error_code failed;
    const std::filesystem::path folder = std::filesystem::current_path(failed);
    return failed ? std::string() : folder.string();
}

}  // namespace

int run_desktop_shell(int argc, char** argv) {
    // The start-up error dialog's helper mode, run by the shell itself.
    if (argc >= 2 && std::string_view(argv[1]) == k_startup_dialog_argument) return run_startup_dialog_mode();
    if (argc >= 2 && std::string_view(argv[1]) == k_swap_update_argument) {
        platform::write_error_line(k_swap_update_text);
        return 1;
    }

    // A second launch needs no display: it only hands its arguments over.
    const state::StateLayout layout = state::resolve_state_layout();
    LaunchMessage launch{std::vector<std::string>(argv, argv + argc), working_folder()};
    auto claimed = claim_single_instance(layout, launch);
    if (!claimed.ok()) {
        platform::write_error_line(std::string(k_build_failed) + claimed.error().to_string());
        return 101;
    }
    if (std::holds_alternative<HandedOver>(*claimed)) return 0;
    FirstInstance listener = std::move(std::get<FirstInstance>(*claimed));
    // The environment the shell's children inherit, settled before any
    // thread of the shell or the toolkit runs.
    auto grant_token = core::prepare_shell_environment();
    if (!grant_token.ok()) {
        platform::write_error_line(std::string(k_build_failed) + grant_token.error().to_string());
        return 101;
    }

    auto manifest = manifest::build_desktop_app_manifest_at_start(manifest::EmbeddedWebAssets::loading());
    if (!manifest.ok()) {
        platform::write_error_line(manifest.error().to_string());
        return manifest::k_manifest_failure_status;
    }
    if (gtk_init_check(&argc, &argv) == FALSE) {
        platform::write_error_line(std::string(k_build_failed) + "cannot open a display");
        return 101;
    }
    DesktopNeighbours neighbours = program_neighbours();
    auto app = DesktopApp::setup(*manifest, std::move(neighbours), std::vector<std::string>(argv + 1, argv + argc),
                                 std::move(*grant_token));
    if (!app.ok()) {
        platform::write_error_line(std::string(k_build_failed) + app.error().to_string());
        return 101;
    }
    DesktopApp& running = **app;
    listener->start([&running](LaunchMessage message) { running.on_second_instance(message); });
    // The process ends with the loop: the shell's detached threads may still
    // hold the shell state, so nothing of the application is taken down
    // under them.
    const int status = running.run();
    std::fflush(nullptr);
    std::_Exit(status);
}

int run_tray_program(int argc, char** argv) {
    std::string open_url;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--open-url") open_url = argv[i + 1];
    }
    if (gtk_init_check(&argc, &argv) == FALSE) {
        platform::write_error_line("varnholt-zorla-tray: cannot open a display");
        return 1;
    }
    auto manifest = manifest::build_desktop_app_manifest_at_start(manifest::EmbeddedWebAssets::loading());
    if (!manifest.ok()) {
        platform::write_error_line(manifest.error().to_string());
        return manifest::k_manifest_failure_status;
    }
    const state::StateLayout layout = state::resolve_state_layout();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    const std::filesystem::path folder = state::desktop_instance_dir(layout);
    std::filesystem::path icon_folder;
    if (platform::make_private_folders(folder).ok() &&
        write_tray_icon_file(manifest->default_window_icon, folder, "varnholt-zorla").ok()) {
        icon_folder = folder;
    }
    TrayIcon icon("main-tray", "Varnholt Zorla", icon_folder, "varnholt-zorla", [&](std::string_view id) {
        if (id == "quit") g_main_loop_quit(loop);
        if (id == "open" && util::is_loopback_url(open_url)) {
            GError* error = nullptr;
            if (g_app_info_launch_default_for_uri(open_url.c_str(), nullptr, &error) == FALSE) {
                platform::write_error_line(std::string("open failed: ") + (error != nullptr ? error->message : ""));
                if (error != nullptr) g_error_free(error);
            }
        }
    });
    icon.set_menu(empty_tray_menu(layout));
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}

}  // namespace zorla::desktop::gtk
