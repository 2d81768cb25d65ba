/*
 * Runs the start-up error box in the helper mode: the request is read whole from standard input,
 * parsed, and shown as a modal GTK dialog whose Abort, Retry and Ignore buttons answer with the
 * bootstrap's exit statuses. A failed read, an oversize request, a parse error or a missing
 * display each end in the abort status without showing anything. When a caller passes a shown
 * callback, it runs from an idle source after the dialog's map event, so the window is already on
 * screen when it runs.
 */
#include "desktop/gtk/startup_dialog.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace zorla::desktop::gtk {

namespace {

/// The answers as dialog responses; the buttons stand in this order.
struct Answer {
    const char* label;
    int status;
};
// This order is both the order of the buttons and the order of the lookup that maps a response
// back to a status.
constexpr Answer k_answers[] = {
    {"Abort", bootstrap::k_dialog_abort_status},
    {"Retry", bootstrap::k_dialog_retry_status},
    {"Ignore", bootstrap::k_dialog_ignore_status},
};

/// Standard input up to `limit` bytes; none when it cannot be read or is
/// longer.
std::optional<std::string> read_standard_input(std::size_t limit) {
    std::string text;
    char buffer[16384];
    for (;;) {
        // Reads in 16 KiB chunks until end of file; an interrupted read is retried rather than
        // treated as a failure.
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // End of input returns what was gathered so far, which may be empty.
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
        // The check runs after each append, so exactly `limit` bytes are accepted while `limit` +
        // 1 fails, even when the excess comes in the last chunk.
        if (text.size() > limit) return std::nullopt;
    }
}

// Carries the callback and the dialog to the idle handler; it lives on the stack of
// `run_startup_dialog` while `gtk_dialog_run` blocks there.
struct ShownCall {
    const StartupDialogShown* shown;
    GtkWidget* dialog;
};

gboolean call_shown(gpointer data) {
    auto* call = static_cast<ShownCall*>(data);
    (*call->shown)(call->dialog);
    // Removing the source makes each map event run the callback once.
    return G_SOURCE_REMOVE;
}

gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
    // Deferred to an idle source so the callback runs only after the map event has been handled.
    g_idle_add(call_shown, data);
    return FALSE;
}

}  // namespace

int run_startup_dialog(const bootstrap::StartupDialogRequest& request, const StartupDialogShown& shown) {
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 18);
    g_object_set(row, "margin", 18, nullptr);
    GtkWidget* icon = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(icon, GTK_ALIGN_START);
    GtkWidget* text = gtk_label_new(request.text.c_str());
    gtk_widget_set_name(text, k_startup_dialog_text_name);
    gtk_label_set_xalign(GTK_LABEL(text), 0);
    gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(text), 80);
    gtk_label_set_selectable(GTK_LABEL(text), TRUE);
    gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), text, TRUE, TRUE, 0);
    gtk_widget_show_all(row);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), row, TRUE, TRUE, 0);
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    // The caption is drawn by the box itself, so it reads the same with or
    // without a window manager.
    GtkWidget* header = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(header), request.title.c_str());
    gtk_widget_show(header);
    gtk_window_set_titlebar(GTK_WINDOW(dialog), header);
    for (const Answer& answer : k_answers) gtk_dialog_add_button(GTK_DIALOG(dialog), answer.label, answer.status);
    // Pressing Enter chooses Retry.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), bootstrap::k_dialog_retry_status);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);

    ShownCall call{&shown, dialog};
    if (shown) {
        g_signal_connect(dialog, "map-event", G_CALLBACK(on_map_event), &call);
    }
    // Blocks in a nested main loop until a button is pressed or the window is closed, which gives
    // the delete-event response.
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    // Any response that is not a button's status, such as a closed window's, is reported as Abort.
    for (const Answer& answer : k_answers) {
        if (response == answer.status) return answer.status;
    }
    return bootstrap::k_dialog_abort_status;
}

int run_startup_dialog_mode() {
    const std::optional<std::string> input = read_standard_input(k_startup_dialog_request_limit);
    if (!input) return bootstrap::k_dialog_abort_status;
    Result<bootstrap::StartupDialogRequest> request = bootstrap::parse_startup_dialog_request(*input);
    if (!request) return bootstrap::k_dialog_abort_status;
    // GTK starts only after a valid request, so a bad request never needs a display.
    if (!gtk_init_check(nullptr, nullptr)) return bootstrap::k_dialog_abort_status;
    return run_startup_dialog(*request);
}

}  // namespace zorla::desktop::gtk
