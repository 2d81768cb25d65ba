#pragma once

// The entry of the tray program `varnholt-zorla-tray`.

namespace zorla::desktop::gtk {

/// The tray program: the shell's tray without a window of its own: the
/// same status poll, menu and clicks, with the web UI at "--open-url" (and
/// its information pages) opened in the browser where the shell would show
/// a window. It makes no web engine and no rendering context. Without a
/// display it says so on standard error and ends with 1; otherwise the
/// loop's status (quitting from the tray ends it with 0).
int run_tray_program(int argc, char** argv);

}  // namespace zorla::desktop::gtk
