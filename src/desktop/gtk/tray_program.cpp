#include "desktop/gtk/tray_program.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/bootstrap/ui_addresses.hpp"
#include "desktop/gtk/shell_app.hpp"
#include "desktop/manifest/app_manifest.hpp"
#include "platform/standard_error.hpp"
#include "state/config.hpp"
#include "state/layout.hpp"

namespace zorla::desktop::gtk {

namespace {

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

/// Opens the display without GDK's rendering context: GDK looks for one
/// as it opens an X display, which loads the system's whole OpenGL stack
/// (tens of megabytes) into a program that only exports a menu. The
/// children the tray starts (the browser) inherit the user's own setting.
bool open_display_without_rendering_context(int* argc, char*** argv) {
    constexpr const char* k_gdk_gl = "GDK_GL";
    const bool chosen_by_user = g_getenv(k_gdk_gl) != nullptr;
    if (!chosen_by_user) g_setenv(k_gdk_gl, "disable", TRUE);
    const bool opened = gtk_init_check(argc, argv) != FALSE;
    if (!chosen_by_user) g_unsetenv(k_gdk_gl);
    return opened;
}

}  // namespace

int run_tray_program(int argc, char** argv) {
    const state::StateLayout layout = state::resolve_state_layout();
    std::string address = tray_web_ui_address(argc, argv, layout);
    if (!open_display_without_rendering_context(&argc, &argv)) {
        platform::write_error_line("varnholt-zorla-tray: cannot open a display");
        return 1;
    }
    auto manifest = manifest::build_desktop_app_manifest_at_start(manifest::EmbeddedWebAssets::loading());
    if (!manifest.ok()) {
        platform::write_error_line(manifest.error().to_string());
        return manifest::k_manifest_failure_status;
    }
    auto app = ShellApp::setup_tray_program(*manifest, tray_program_neighbours(), std::move(address));
    if (!app.ok()) {
        platform::write_error_line("varnholt-zorla-tray: " + app.error().to_string());
        return 1;
    }
    // As in the desktop shell, the process ends with the loop: the shell's
    // detached threads may still hold the shell state.
    const int status = (*app)->run();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace zorla::desktop::gtk
