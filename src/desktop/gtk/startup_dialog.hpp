#pragma once

// The helper mode `--zorla-startup-dialog` of the shell's program: shows the
// start-up error dialog as a modal message box (error icon, the caption in
// a header bar, the text, the buttons Abort, Retry and Ignore) and answers
// with its exit status: 10 Retry, 11 Ignore, 12 Abort or a closed box.
// Without a display, or with an unreadable request, it shows nothing and
// ends with 12, which the start-up thread takes as Abort.

#include <functional>

#include "desktop/bootstrap/startup_dialog.hpp"

namespace zorla::desktop::gtk {

/// The largest request read from standard input.
inline constexpr std::size_t k_startup_dialog_request_limit = 1024 * 1024;

/// The widget name of the box's text label.
inline constexpr const char* k_startup_dialog_text_name = "startup-dialog-text";

/// Called once the box is on screen with its window (a `GtkDialog*`), for
/// tools that take its picture or press its buttons.
using StartupDialogShown = std::function<void(void* dialog)>;

/// Shows the box for `request` and gives the exit status of the answer.
/// GTK must be initialised.
int run_startup_dialog(const bootstrap::StartupDialogRequest& request, const StartupDialogShown& shown = {});

/// The helper mode: reads the request from standard input, initialises GTK
/// and runs the box. Its return value is the process's exit status.
int run_startup_dialog_mode();

}  // namespace zorla::desktop::gtk
