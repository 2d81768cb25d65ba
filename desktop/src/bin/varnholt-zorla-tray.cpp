/*
 * The tray program hands its arguments to the GTK shell's tray runner and returns its exit code.
 */
#include "gtk/run_desktop_shell.hpp"

int main(int argc, char** argv) { return zorla::desktop::gtk::run_tray_program(argc, argv); }
