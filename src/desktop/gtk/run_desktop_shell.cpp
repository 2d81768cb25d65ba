#include "desktop/gtk/run_desktop_shell.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "desktop/core/environment.hpp"
#include "desktop/core/single_instance.hpp"
#include "desktop/gtk/desktop_app.hpp"
#include "desktop/gtk/startup_dialog.hpp"
#include "desktop/manifest/app_manifest.hpp"
#include "platform/standard_error.hpp"
#include "state/layout.hpp"

namespace zorla::desktop::gtk {

namespace {

constexpr std::string_view k_swap_update_argument = "--zorla-swap-update";
constexpr std::string_view k_swap_update_text = "Atomic app replacement is only supported on macOS.";
constexpr std::string_view k_startup_dialog_argument = "--zorla-startup-dialog";
constexpr std::string_view k_build_failed = "error while building Varnholt Zorla: ";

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
    core::LaunchMessage launch{std::vector<std::string>(argv, argv + argc), working_folder()};
    auto claimed = core::claim_single_instance(layout, launch);
    if (!claimed.ok()) {
        platform::write_error_line(std::string(k_build_failed) + claimed.error().to_string());
        return 101;
    }
    if (std::holds_alternative<core::HandedOver>(*claimed)) return 0;
    core::FirstInstance listener = std::move(std::get<core::FirstInstance>(*claimed));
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
    // A launch is taken on the listener's thread and handed to the loop.
    auto listening = listener->start([&running](core::LaunchMessage message) {
        return running.port()
            .post_to_main_thread([&running, message = std::move(message)] { running.on_second_instance(message); })
            .ok();
    });
    if (!listening.ok()) {
        platform::write_error_line(std::string(k_build_failed) + listening.error().to_string());
        return 101;
    }
    // The process ends with the loop: the shell's detached threads may still
    // hold the shell state, so nothing of the application is taken down
    // under them.
    const int status = running.run();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace zorla::desktop::gtk
