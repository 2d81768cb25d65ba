// desktop-access-probe <command> <window> <page-address>: asks the desktop
// shell's access list whether a page at <page-address>, the top-level page
// of the window <window>, may call <command>, and prints "allowed" or the
// refusal text; exit 0 either way. The shell's own pages are addressed as
// zorla-asset://localhost/<path>.
// desktop-access-probe --list: prints the resolved access list as JSON.
// A description that cannot be built: one line on standard error, exit 101
// (as the shell itself). A test tool, not installed.

#include <iostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/manifest/app_manifest.hpp"

int main(int argc, char** argv) {
    namespace manifest = zorla::desktop::manifest;
    const bool list = argc == 2 && std::string_view(argv[1]) == "--list";
    if (!list && argc != 4) {
        std::cerr << "usage: desktop-access-probe <command> <window> <page-address>\n"
                     "       desktop-access-probe --list\n";
        return 2;
    }
    auto built = manifest::build_desktop_app_manifest_at_start(manifest::EmbeddedWebAssets::loading());
    if (!built.ok()) {
        std::cerr << built.error().to_string() << '\n';
        return manifest::k_manifest_failure_status;
    }
    if (list) {
        std::cout << built->access.to_json().dump(2) << '\n';
        return 0;
    }
    const manifest::CommandCaller caller{argv[2], argv[2], manifest::FrameKind::main, argv[3]};
    const manifest::Admission admission = built->access.admit(argv[1], caller);
    std::cout << (admission.allowed() ? std::string("allowed") : admission.refusal) << '\n';
    return 0;
}
