#pragma once

// The entry of the desktop shell `varnholt_zorla`.

namespace zorla::desktop::gtk {

/// The desktop shell: "--zorla-swap-update" as the first argument prints
/// that the swap is not supported here and ends with 1; a second launch
/// hands its arguments to the running shell and ends with 0; any failure
/// before the application loop ends with 101; otherwise the loop's status.
int run_desktop_shell(int argc, char** argv);

}  // namespace zorla::desktop::gtk
