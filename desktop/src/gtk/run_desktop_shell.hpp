#pragma once

// The program entries: the desktop shell `varnholt_zorla` and the tray
// program `varnholt-zorla-tray`.

namespace zorla::desktop::gtk {

/// The desktop shell: "--zorla-swap-update" as the first argument prints
/// that the swap is not supported here and ends with 1; a second launch
/// hands its arguments to the running shell and ends with 0; any failure
/// before the application loop ends with 101; otherwise the loop's status.
int run_desktop_shell(int argc, char** argv);

/// The tray program: the shell's tray without a main window: the same
/// status poll, menu, clicks and information windows, with the web UI at
/// "--open-url" opened in the browser where the shell would show `main`.
/// Without a display it says so on standard error and ends with 1;
/// otherwise the loop's status (quitting from the tray ends it with 0).
int run_tray_program(int argc, char** argv);

}  // namespace zorla::desktop::gtk
