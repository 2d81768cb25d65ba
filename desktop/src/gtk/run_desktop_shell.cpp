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

#include "bootstrap/ui_addresses.hpp"
#include "core/environment.hpp"
#include "gtk/desktop_app.hpp"
#include "gtk/single_instance.hpp"
#include "gtk/startup_dialog.hpp"
#include "manifest/app_manifest.hpp"
#include "platform/standard_error.hpp"
#include "state/config.hpp"
#include "state/layout.hpp"

namespace zorla::desktop::gtk {

namespace {

constexpr std::string_view k_swap_update_argument = "--zorla-swap-update";
constexpr std::string_view k_swap_update_text = "Atomic app replacement is only supported on macOS.";
constexpr std::string_view k_startup_dialog_argument = "--zorla-startup-dialog";
constexpr std::string_view k_build_failed = "error while building Varnholt Zorla: ";

/// The web UI address of the tray program: the "--open-url" that `zorla
/// start` gives it, else the one recorded in `tray.json`, else the
/// configured one.
std::string tray_web_ui_address(int argc, char** argv, const state::StateLayout& layout) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--open-url") return argv[i + 1];
    }
    auto settings = state::load_effective_config(layout, {});
    return bootstrap::recorded_open_url(layout, settings.ok() ? settings->open_url : state::default_config().open_url);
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
    const state::StateLayout layout = state::resolve_state_layout();
    std::string address = tray_web_ui_address(argc, argv, layout);
    if (gtk_init_check(&argc, &argv) == FALSE) {
        platform::write_error_line("varnholt-zorla-tray: cannot open a display");
        return 1;
    }
    auto manifest = manifest::build_desktop_app_manifest_at_start(manifest::EmbeddedWebAssets::loading());
    if (!manifest.ok()) {
        platform::write_error_line(manifest.error().to_string());
        return manifest::k_manifest_failure_status;
    }
    auto app = DesktopApp::setup_tray_program(*manifest, tray_program_neighbours(), std::move(address));
    if (!app.ok()) {
        platform::write_error_line("varnholt-zorla-tray: " + app.error().to_string());
        return 1;
    }
    // As in the desktop shell, the process ends with the loop.
    const int status = (*app)->run();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace zorla::desktop::gtk
