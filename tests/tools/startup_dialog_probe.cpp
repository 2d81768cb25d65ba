// startup-dialog-probe: the start-up error dialog's helper mode, as the
// shell's program runs it, and a way for tests to see and answer the box.
//
//   startup-dialog-probe mode
//       exactly `varnholt_zorla --zorla-startup-dialog`: the request on
//       standard input, the answer as exit status.
//   startup-dialog-probe press <Abort|Retry|Ignore|close> [<picture.png>]
//       shows the box for the request on standard input; once it is on
//       screen prints its caption, text and buttons (one "title: ",
//       "text: " and "button: " line each), saves a picture of it when
//       asked, then presses the button (or closes the box) and exits with
//       the box's answer.

#include <gtk/gtk.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "desktop/gtk/startup_dialog.hpp"

namespace {

using namespace zorla::desktop;

void collect_buttons(GtkWidget* widget, gpointer data) {
    if (GTK_IS_BUTTON(widget)) {
        static_cast<std::vector<GtkWidget*>*>(data)->push_back(widget);
    } else if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(GTK_CONTAINER(widget), collect_buttons, data);
    }
}

void collect_text(GtkWidget* widget, gpointer data) {
    if (GTK_IS_LABEL(widget) && std::string(gtk_widget_get_name(widget)) == gtk::k_startup_dialog_text_name) {
        static_cast<std::vector<GtkWidget*>*>(data)->push_back(widget);
    } else if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(GTK_CONTAINER(widget), collect_text, data);
    }
}

bool save_picture(GtkWidget* window, const std::string& path) {
    const int width = gtk_widget_get_allocated_width(window);
    const int height = gtk_widget_get_allocated_height(window);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    gtk_widget_draw(window, cr);
    cairo_destroy(cr);
    const bool saved = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return saved;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "mode") return gtk::run_startup_dialog_mode();
    if (mode != "press" || argc < 3) {
        std::cerr << "usage: startup-dialog-probe mode | press <button> [<picture.png>]\n";
        return 2;
    }
    const std::string press = argv[2];
    const std::string picture = argc > 3 ? argv[3] : "";
    const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    auto request = bootstrap::parse_startup_dialog_request(input);
    if (!request) {
        std::cerr << request.error().to_string() << "\n";
        return 2;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "no display\n";
        return 3;
    }
    return gtk::run_startup_dialog(*request, [&](void* shown) {
        GtkWidget* dialog = GTK_WIDGET(shown);
        GtkWidget* header = gtk_window_get_titlebar(GTK_WINDOW(dialog));
        std::cout << "title: " << (header ? gtk_header_bar_get_title(GTK_HEADER_BAR(header)) : "") << "\n";
        std::vector<GtkWidget*> labels;
        gtk_container_forall(GTK_CONTAINER(dialog), collect_text, &labels);
        for (GtkWidget* label : labels) std::cout << "text: " << gtk_label_get_text(GTK_LABEL(label)) << "\n";
        std::vector<GtkWidget*> buttons;
        gtk_container_forall(GTK_CONTAINER(dialog), collect_buttons, &buttons);
        GtkWidget* chosen = nullptr;
        for (GtkWidget* button : buttons) {
            const std::string label = gtk_button_get_label(GTK_BUTTON(button));
            std::cout << "button: " << label << "\n";
            if (label == press) chosen = button;
        }
        std::cout.flush();
        if (!picture.empty() && !save_picture(dialog, picture)) std::cerr << "picture not saved\n";
        if (chosen != nullptr) {
            gtk_button_clicked(GTK_BUTTON(chosen));
        } else {
            gtk_window_close(GTK_WINDOW(dialog));
        }
    });
}
