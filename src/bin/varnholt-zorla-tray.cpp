/*
 * Runs the tray program and returns its exit status.
 */
#include "desktop/gtk/tray_program.hpp"

int main(int argc, char** argv) { return zorla::desktop::gtk::run_tray_program(argc, argv); }
