// shell-probe deep-link <text>: prints the web UI route that the desktop
// shell gives the link, or "none" when it refuses it.
// shell-probe menu: prints the application menu model as JSON (ids,
// labels, accelerators, kinds).
// Exit status 0, or 2 for a wrong command line. A test tool, not
// installed.

#include <iostream>
#include <string_view>

#include "desktop/core/app_menu.hpp"
#include "desktop/core/deep_links.hpp"

int main(int argc, char** argv) {
    namespace core = zorla::desktop::core;
    if (argc == 3 && std::string_view(argv[1]) == "deep-link") {
        std::cout << core::deep_link_route(argv[2]).value_or("none") << '\n';
        return 0;
    }
    if (argc == 2 && std::string_view(argv[1]) == "menu") {
        std::cout << core::app_menu_json(core::app_menu_model()) << '\n';
        return 0;
    }
    std::cerr << "usage: shell-probe deep-link <text> | shell-probe menu\n";
    return 2;
}
