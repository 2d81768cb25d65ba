/*
 * Runs the desktop shell and returns its exit status.
 */
#include "desktop/gtk/run_desktop_shell.hpp"

int main(int argc, char** argv) { return zorla::desktop::gtk::run_desktop_shell(argc, argv); }
