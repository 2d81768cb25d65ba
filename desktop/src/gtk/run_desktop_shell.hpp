#pragma once

// The program entries: the desktop shell `varnholt_zorla` and the tray
// program `varnholt-zorla-tray`.

namespace zorla::desktop::gtk {

/// The desktop shell: "--zorla-swap-update" as the first argument prints
/// that the swap is not supported here and ends with 1; a second launch
/// hands its arguments to the running shell and ends with 0; any failure
/// before the application loop ends with 101; otherwise the loop's status.
int run_desktop_shell(int argc, char** argv);

/// The tray program: the tray icon and its menu without a main window.
/// Without a display it says so on standard error and ends with 1.
int run_tray_program(int argc, char** argv);

}  // namespace zorla::desktop::gtk
